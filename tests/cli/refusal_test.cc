// btrcheck refusing what it cannot do safely or completely: outputs that would replace a data
// file, and set-up errors found before the run. Each case is a command with its exit status
// and message; every data file must be byte for byte as before, and nothing written.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/cli/date_file.h"
#include "tests/cli/run_program.h"
#include "tests/engine/check_fixture.h"
#include "tests/support/btr_writer.h"
#include "tests/support/unprivileged.h"

namespace {

using clitest::ReadAll;
using clitest::Result;
using clitest::RunBtrcheck;
using enginetest::TempDir;

// The checked directory, with a data file and a text file that the mask lists, and a second
// directory with data files the mask does not list and links to the first one's.
struct Setting {
  TempDir top;
  std::string dir = top.path() + "/checked", other = top.path() + "/other";

  Setting() {
    std::filesystem::create_directory(dir);
    std::filesystem::create_directory(other);
    clitest::WriteDates(dir + "/x.dbt", 5, 1);
    std::ofstream(dir + "/plain.dbt") << "listed, but no data file";
    clitest::WriteDates(other + "/y.DAT", 5, 1);
    // A data file too damaged to open is still data: its first page, cut short.
    clitest::WriteDates(other + "/damaged.DAT", 5, 1);
    std::filesystem::resize_file(other + "/damaged.DAT", 600);
    // A file of a later format, which our engine does not read, is data all the same.
    clitest::WriteDates(other + "/later.DAT", 5, 1);
    std::fstream later(other + "/later.DAT", std::ios::in | std::ios::out | std::ios::binary);
    later.seekp(0x4A);
    later.write("\x00\x07", 2);
    later.close();
    std::filesystem::create_symlink(dir + "/x.dbt", other + "/link.txt");
    std::filesystem::create_hard_link(dir + "/x.dbt", other + "/hard.txt");
    std::ofstream(other + "/old-protocol.txt") << "protocol of an earlier run\r\n";
  }

  // Every file of both directories with its bytes.
  std::map<std::string, std::string> Contents() const {
    std::map<std::string, std::string> all;
    for (const std::string& d : {dir, other})
      for (const auto& e : std::filesystem::directory_iterator(d))
        if (e.is_regular_file()) all[e.path().string()] = ReadAll(e.path().string());
    return all;
  }
};

struct Case {
  const char* name;
  std::function<std::vector<std::string>(const Setting&)> args;
  int status;
  std::string message;  // the one line on standard error, "" for none; "$TOP" the top directory
  bool unprivileged = false;  // run without the powers of root, which reads any directory
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

std::vector<std::string> Save(const Setting& s, const char* option, const std::string& path) {
  return {option, s.top.path() + "/" + path, s.dir};
}

std::string RefuseData(const std::string& path) {
  return "btrcheck: refusing to write the protocol over a data file: $TOP/" + path;
}

// A directory of its own under the top one.
std::string Subdirectory(const Setting& s, const std::string& name) {
  const std::string path = s.top.path() + "/" + name;
  std::filesystem::create_directory(path);
  return path;
}

const Case kCases[] = {
    // Outputs that would replace a data file.
    {"SaveOverACheckedFile", [](const Setting& s) { return Save(s, "--save", "checked/x.dbt"); }, 2,
     RefuseData("checked/x.dbt")},
    {"ErrorsOverACheckedFile",
     [](const Setting& s) { return Save(s, "--errors", "checked/x.dbt"); }, 2,
     RefuseData("checked/x.dbt")},
    {"SaveOverAListedFileThatIsNoDataFile",
     [](const Setting& s) { return Save(s, "--save", "checked/plain.dbt"); }, 2,
     RefuseData("checked/plain.dbt")},
    {"SaveThroughASymbolicLink",
     [](const Setting& s) { return Save(s, "--save", "other/link.txt"); }, 2,
     RefuseData("other/link.txt")},
    {"SaveThroughAHardLink", [](const Setting& s) { return Save(s, "--errors", "other/hard.txt"); },
     2, RefuseData("other/hard.txt")},
    {"SaveOverAnotherDirectorysDataFile",
     [](const Setting& s) { return Save(s, "--save", "other/y.DAT"); }, 2,
     RefuseData("other/y.DAT")},
    {"SaveOverA5xDataFile",
     [](const Setting& s) {
       btrtest::FileSpec spec;
       spec.format = btrtest::Format::k5x, spec.page_size = 512, spec.record_length = 8;
       EXPECT_TRUE(
           btrtest::WriteBtrieveFile(s.other + "/old.DAT", spec,
                                     std::vector<std::vector<uint8_t>>{{1, 2, 3, 4, 5, 6, 7, 8}}));
       return Save(s, "--save", "other/old.DAT");
     },
     2, RefuseData("other/old.DAT")},
    {"SaveOverADamagedDataFile",
     [](const Setting& s) { return Save(s, "--save", "other/damaged.DAT"); }, 2,
     RefuseData("other/damaged.DAT")},
    {"SaveOverALaterFormatDataFile",
     [](const Setting& s) { return Save(s, "--save", "other/later.DAT"); }, 2,
     RefuseData("other/later.DAT")},
    // A file that cannot be read cannot be shown to hold no data.
    {"SaveOverAFileThatCannotBeRead",
     [](const Setting& s) {
       std::filesystem::permissions(s.top.path(), std::filesystem::perms(0755));
       std::ofstream(s.other + "/unreadable.txt") << "kept";
       std::filesystem::permissions(s.other + "/unreadable.txt", std::filesystem::perms(0222));
       return Save(s, "--save", "other/unreadable.txt");
     },
     2, RefuseData("other/unreadable.txt"), true},
    {"SaveOverTheCheckedDirectory", [](const Setting& s) { return Save(s, "--save", "checked"); },
     2, RefuseData("checked")},
    {"SaveOverTheCheckedDirectorySpelledOtherwise",
     [](const Setting& s) { return Save(s, "--save", "other/../checked/."); }, 2,
     RefuseData("other/../checked/.")},
    {"SaveAndErrorsToOneFile",
     [](const Setting& s) {
       return std::vector<std::string>{"--save", s.top.path() + "/out.txt", "--errors",
                                       s.top.path() + "/other/../out.txt", s.dir};
     },
     2, "btrcheck: --save and --errors name the same file: $TOP/other/../out.txt"},
    // One existing file named two ways: by another spelling of its path, and by a hard link.
    {"SaveAndErrorsToOneExistingFile",
     [](const Setting& s) {
       return std::vector<std::string>{"--save", s.other + "/old-protocol.txt", "--errors",
                                       s.other + "/./old-protocol.txt", s.dir};
     },
     2, "btrcheck: --save and --errors name the same file: $TOP/other/./old-protocol.txt"},
    {"SaveAndErrorsToOneFileThroughAHardLink",
     [](const Setting& s) {
       std::filesystem::create_hard_link(s.other + "/old-protocol.txt", s.top.path() + "/same.txt");
       return std::vector<std::string>{"--save", s.other + "/old-protocol.txt", "--errors",
                                       s.top.path() + "/same.txt", s.dir};
     },
     2, "btrcheck: --save and --errors name the same file: $TOP/same.txt"},
    // An earlier protocol is replaced; the run finds the listed text file no data file.
    {"SaveOverAnEarlierProtocol",
     [](const Setting& s) { return Save(s, "--save", "other/old-protocol.txt"); }, 1, ""},
    {"SaveToADevice",
     [](const Setting& s) {
       return std::vector<std::string>{"--save", "/dev/null", s.dir};
     },
     1, ""},

    // Owner files that cannot be read.
    {"OwnerFileMissing",
     [](const Setting& s) {
       return std::vector<std::string>{"--owner-file", s.top.path() + "/none", s.dir};
     },
     2, "btrcheck: cannot read owner file $TOP/none: No such file or directory"},
    {"OwnerFileThatIsADirectory",
     [](const Setting& s) {
       return std::vector<std::string>{"--owner-file", s.other, s.dir};
     },
     2, "btrcheck: cannot read owner file $TOP/other: Is a directory"},
    // Owner names: read no further than a name can reach.
    {"OwnerFileWithoutEnd",
     [](const Setting& s) {
       return std::vector<std::string>{"--owner-file", "/dev/zero", s.dir};
     },
     2, "btrcheck: owner name too long"},
    {"OwnerNameTooLong",
     [](const Setting& s) {
       std::ofstream(s.top.path() + "/owner") << std::string(255, 'o') << "\nsecond line\n";
       return std::vector<std::string>{"--owner-file", s.top.path() + "/owner", s.dir};
     },
     2, "btrcheck: owner name too long"},
    // 254 Cyrillic letters take 508 bytes of UTF-8 and fit; 255 of them do not.
    {"OwnerNameOfTheLongestLengthInCyrillic",
     [](const Setting& s) {
       std::string name;
       for (int i = 0; i < 254; ++i) name += "ж";
       std::ofstream(s.top.path() + "/owner") << name << "\n";
       return std::vector<std::string>{"--owner-file", s.top.path() + "/owner", s.dir};
     },
     1, ""},
    {"OwnerNameTooLongInCyrillic",
     [](const Setting& s) {
       std::string name;
       for (int i = 0; i < 255; ++i) name += "ж";
       std::ofstream(s.top.path() + "/owner") << name << "\n";
       return std::vector<std::string>{"--owner-file", s.top.path() + "/owner", s.dir};
     },
     2, "btrcheck: owner name too long"},
    // 254 letters of three bytes in UTF-8 (No, 0xB9 in code page 1251) and a CR LF fit.
    {"OwnerNameOfTheLongestLengthInThreeByteLetters",
     [](const Setting& s) {
       std::string name;
       for (int i = 0; i < 254; ++i) name += "№";
       std::ofstream(s.top.path() + "/owner") << name << "\r\n";
       return std::vector<std::string>{"--owner-file", s.top.path() + "/owner", s.dir};
     },
     1, ""},
    {"OwnerNameOfTheLongestLength",
     [](const Setting& s) {
       std::ofstream(s.top.path() + "/owner") << std::string(254, 'o') << "\r\n";
       return std::vector<std::string>{"--owner-file", s.top.path() + "/owner", s.dir};
     },
     1, ""},

    // More entries than the list holds: the first 10000 are checked, and the run says it is
    // incomplete.
    {"MoreEntriesThanTheListHolds",
     [](const Setting& s) {
       const std::string many = Subdirectory(s, "many");
       for (int i = 0; i <= 10000; ++i) std::ofstream(many + "/f" + std::to_string(i) + ".dbt");
       return std::vector<std::string>{many};
     },
     3,
     "btrcheck: 1 more matching entries left out: the list holds 10000; the check is "
     "incomplete"},

    // Directories and masks that would give a clean check of nothing.
    {"UnreadableDirectory",
     [](const Setting& s) {
       const std::string locked = Subdirectory(s, "locked");
       std::ofstream(locked + "/z.dbt");
       std::filesystem::permissions(s.top.path(), std::filesystem::perms(0755));
       std::filesystem::permissions(locked, std::filesystem::perms::none);
       return std::vector<std::string>{locked};
     },
     2, "btrcheck: cannot read directory $TOP/locked: Permission denied", true},
    {"DirectoryBehindALockedOne",
     [](const Setting& s) {
       const std::string locked = Subdirectory(s, "locked");
       std::filesystem::create_directory(locked + "/inner");
       std::filesystem::permissions(s.top.path(), std::filesystem::perms(0755));
       std::filesystem::permissions(locked, std::filesystem::perms::none);
       return std::vector<std::string>{locked + "/inner"};
     },
     2, "btrcheck: cannot read directory $TOP/locked/inner: Permission denied", true},
    {"EmptyDirectory",
     [](const Setting& s) { return std::vector<std::string>{Subdirectory(s, "empty")}; }, 2,
     "btrcheck: no file in $TOP/empty matches *.dbt"},
    {"MaskThatMatchesNothing",
     [](const Setting& s) {
       return std::vector<std::string>{"--mask", "*.none", s.dir};
     },
     2, "btrcheck: no file in $TOP/checked matches *.none"},
    {"MaskWithADirectory",
     [](const Setting& s) {
       return std::vector<std::string>{"--mask", "../other/*.DAT", s.dir};
     },
     2,
     "btrcheck: --mask takes a pattern of names, without '/': ../other/*.DAT (see btrcheck "
     "--help)"},
};

// Root reads every directory; the case runs btrcheck as the unprivileged user then.
std::vector<std::string> Launcher(const Case& c) {
  if (!c.unprivileged || geteuid() != 0) return {};
  const std::string id = btrtest::kUnprivilegedId;
  return {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
}

class Refusal : public testing::TestWithParam<Case> {};

TEST_P(Refusal, ExitStatusMessageAndUntouchedFiles) {
  const Case& c = GetParam();
  const Setting setting;
  std::map<std::string, std::string> before = setting.Contents();
  const Result r = RunBtrcheck(c.args(setting), "", {}, Launcher(c));
  // A locked directory is unlocked again, so that it can be removed.
  for (const auto& e : std::filesystem::directory_iterator(setting.top.path()))
    if (e.is_directory()) std::filesystem::permissions(e.path(), std::filesystem::perms(0755));
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  std::string message = c.message;
  if (const auto at = message.find("$TOP"); at != std::string::npos)
    message.replace(at, 4, setting.top.path());
  EXPECT_EQ(r.err, message.empty() ? "" : message + "\n");
  if (c.status == 2) {
    EXPECT_EQ(r.out, "") << "the run started";
  }
  const std::map<std::string, std::string> after = setting.Contents();
  for (const auto& [path, bytes] : before) {
    if (path.ends_with("old-protocol.txt") && c.status != 2) continue;  // replaced, as asked
    ASSERT_TRUE(after.count(path)) << path;
    EXPECT_TRUE(after.at(path) == bytes) << path << " changed";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Refusal, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
