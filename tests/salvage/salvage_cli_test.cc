// btrcheck --salvage as a user runs it: the refusals before the run (nothing opened, nothing
// written), the protocol line of each file, a stop during a salvage, and a disk that fills.
#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/date_file.h"
#include "tests/cli/run_program.h"
#include "tests/engine/check_fixture.h"
#include "tests/salvage/sequential_reader.h"

namespace {

namespace fs = std::filesystem;
using clitest::Result;
using clitest::RunBtrcheck;
using enginetest::TempDir;
using salvagetest::FileBytes;
using salvagetest::ParseSequential;

// A checked directory with two data files and an empty directory to salvage into.
struct Setting {
  TempDir top;
  std::string dir = top.path() + "/checked", out = top.path() + "/out";

  Setting() {
    fs::create_directory(dir);
    fs::create_directory(out);
    clitest::WriteDates(dir + "/x.dbt", 5, 1);
    clitest::WriteDates(dir + "/y.dbt", 7, 1);
  }
  // Every entry under the top directory with its bytes (a directory or link by its kind).
  std::map<std::string, std::string> Contents() const {
    std::map<std::string, std::string> all;
    for (const auto& e : fs::recursive_directory_iterator(top.path())) {
      const std::string p = e.path().string();
      all[p] = e.is_symlink()        ? "link to " + fs::read_symlink(e.path()).string()
               : e.is_directory()    ? "directory"
               : e.is_regular_file() ? FileBytes(p)
                                     : "other";
    }
    return all;
  }
};

// Names in `dir` that a salvage leaves only while it writes.
std::vector<std::string> TemporaryNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".tmp-") != std::string::npos)
      names.push_back(e.path().filename().string());
  return names;
}

struct Refusal {
  const char* name;
  std::function<std::vector<std::string>(const Setting&)> prepare;  // makes the case, gives args
  std::string message;  // standard error; "$TOP" the top directory
};

void PrintTo(const Refusal& r, std::ostream* os) {
  *os << r.name;
}

const Refusal kRefusals[] = {
    {"SequentialOutputExists",
     [](const Setting& s) {
       std::ofstream(s.out + "/x.dbt.seq") << "an earlier salvage";
       return std::vector<std::string>{"--salvage", s.out, s.dir};
     },
     "btrcheck: the salvage output exists (--force replaces it): $TOP/out/x.dbt.seq"},
    {"LostListExists",
     [](const Setting& s) {
       std::ofstream(s.out + "/y.dbt.lost.txt") << "an earlier salvage";
       return std::vector<std::string>{"--salvage", s.out, s.dir};
     },
     "btrcheck: the salvage output exists (--force replaces it): $TOP/out/y.dbt.lost.txt"},
    {"IntoTheCheckedDirectory",
     [](const Setting& s) {
       return std::vector<std::string>{"--salvage", s.dir, s.dir};
     },
     "btrcheck: refusing to salvage into the checked directory: $TOP/checked"},
    {"IntoTheCheckedDirectorySpelledOtherwise",
     [](const Setting& s) {
       return std::vector<std::string>{"--salvage", s.out + "/../checked/.", "--force", s.dir};
     },
     "btrcheck: refusing to salvage into the checked directory: $TOP/out/../checked/."},
    {"IntoNoDirectory",
     [](const Setting& s) {
       return std::vector<std::string>{"--salvage", s.out + "/none", s.dir};
     },
     "btrcheck: no directory $TOP/out/none to salvage into"},
    {"IntoAFile",
     [](const Setting& s) {
       return std::vector<std::string>{"--salvage", s.dir + "/x.dbt", s.dir};
     },
     "btrcheck: no directory $TOP/checked/x.dbt to salvage into"},
    {"OverADataFileThroughASymbolicLink",
     [](const Setting& s) {
       fs::create_symlink(s.dir + "/x.dbt", s.out + "/x.dbt.seq");
       return std::vector<std::string>{"--salvage", s.out, "--force", s.dir};
     },
     "btrcheck: refusing to write a salvage over a data file: $TOP/out/x.dbt.seq"},
    {"OverADataFileThroughAHardLink",
     [](const Setting& s) {
       fs::create_hard_link(s.dir + "/y.dbt", s.out + "/y.dbt.lost.txt");
       return std::vector<std::string>{"--salvage", s.out, "--force", s.dir};
     },
     "btrcheck: refusing to write a salvage over a data file: $TOP/out/y.dbt.lost.txt"},
    {"OverADataFileOfAnotherDirectory",
     [](const Setting& s) {
       clitest::WriteDates(s.out + "/x.dbt.seq", 3, 1);
       return std::vector<std::string>{"--salvage", s.out, "--force", s.dir};
     },
     "btrcheck: refusing to write a salvage over a data file: $TOP/out/x.dbt.seq"},
    {"OverADirectory",
     [](const Setting& s) {
       fs::create_directory(s.out + "/x.dbt.seq");
       return std::vector<std::string>{"--salvage", s.out, "--force", s.dir};
     },
     "btrcheck: refusing to replace what is not a file: $TOP/out/x.dbt.seq"},
    {"ForceWithoutSalvage",
     [](const Setting& s) {
       return std::vector<std::string>{"--force", s.dir};
     },
     "btrcheck: --force goes with --salvage: it lets the salvage replace earlier outputs (see "
     "btrcheck --help)"},
};

class SalvageRefusal : public ::testing::TestWithParam<Refusal> {};

// Refused before the first file is opened: no protocol, exit 2, and every file as it was.
TEST_P(SalvageRefusal, ExitsTwoBeforeTheRunAndWritesNothing) {
  const Setting s;
  const std::vector<std::string> args = GetParam().prepare(s);
  const auto before = s.Contents();
  const Result r = RunBtrcheck(args);
  EXPECT_EQ(r.status, 2);
  std::string message = GetParam().message;
  if (const auto at = message.find("$TOP"); at != std::string::npos)
    message.replace(at, 4, s.top.path());
  EXPECT_EQ(r.err, message + "\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(s.Contents() == before);
}

INSTANTIATE_TEST_SUITE_P(Cases, SalvageRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// Each file's line in its own block; outputs beside nothing in the checked directory.
TEST(SalvageRun, EachFileGetsItsLineAndItsOutputs) {
  const Setting s;
  std::map<std::string, std::string> before;
  for (const auto& e : fs::directory_iterator(s.dir))
    before[e.path().string()] = FileBytes(e.path());
  const Result plain = RunBtrcheck({s.dir});
  const Result r = RunBtrcheck({"--salvage", s.out, s.dir});
  EXPECT_EQ(r.status, 0) << r.err;
  // The protocol of the check, with one line more per file after its pass.
  std::string expected = plain.out;
  for (const auto& [count, file] : {std::pair{"5", "x"}, std::pair{"7", "y"}}) {
    const std::string pass = "Прочитал удачно " + std::string(count) + " записей\n";
    const std::size_t at = expected.find(pass, expected.find("/" + std::string(file) + ".dbt"));
    ASSERT_NE(at, std::string::npos) << plain.out;
    expected.insert(at + pass.size(),
                    "Сохранено записей " + std::string(count) + " из " + count + "\n");
  }
  EXPECT_EQ(r.out, expected);
  for (const auto& [name, count] : {std::pair{"x.dbt", 5u}, std::pair{"y.dbt", 7u}}) {
    const auto records = ParseSequential(FileBytes(s.out + "/" + name + ".seq"));
    ASSERT_TRUE(records.has_value()) << name;
    EXPECT_EQ(records->size(), count);
    EXPECT_NE(FileBytes(s.out + "/" + name + ".lost.txt")
                  .find("Summary: " + std::to_string(count) + " of "),
              std::string::npos);
  }
  std::map<std::string, std::string> after;
  for (const auto& e : fs::directory_iterator(s.dir))
    after[e.path().string()] = FileBytes(e.path());
  EXPECT_TRUE(after == before);
  // --force replaces the outputs of the run before; the report for machines has the figures.
  const std::string json = s.top.path() + "/report.json";
  EXPECT_EQ(RunBtrcheck({"--salvage", s.out, "--force", "--json", json, s.dir}).status, 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(s.out), fs::directory_iterator()), 4);
  for (const auto& [name, count] : {std::pair{"x.dbt", "5"}, std::pair{"y.dbt", "7"}})
    EXPECT_NE(
        FileBytes(json).find(std::string("\"salvage\":{\"records_written\":") + count +
                             ",\"records_expected\":" + count +
                             ",\"records_lost\":0,\"output\":\"" + s.out + "/" + name + ".seq\""),
        std::string::npos)
        << FileBytes(json);
}

// Runs a salvage of `s` and sends `signal_number` once some output is being written; gives the
// temporary name seen.
std::string SignalDuringSalvage(const Setting& s, int signal_number, Result& result) {
  std::string in_hand;
  result = RunBtrcheck({"--salvage", s.out, s.dir}, "", [&](pid_t pid, const std::string&) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (in_hand.empty() && std::chrono::steady_clock::now() < deadline) {
      for (const std::string& name : TemporaryNames(s.out)) in_hand = name;
      if (in_hand.empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    kill(pid, signal_number);
  });
  return in_hand;
}

constexpr int kBigFiles = 12;
constexpr uint64_t kBigRecords = 150000;

void AddBigFiles(const Setting& s) {
  for (int i = 0; i < kBigFiles; ++i)
    clitest::WriteDates(s.dir + "/big" + std::to_string(i) + ".dbt", kBigRecords, 1);
}

// A stop during a salvage finishes the file in hand and starts no other: every output is
// complete, and none is left under a temporary name.
TEST(SalvageRun, StopFinishesTheFileInHand) {
  const Setting s;
  AddBigFiles(s);
  Result r;
  const std::string in_hand = SignalDuringSalvage(s, SIGINT, r);
  EXPECT_EQ(r.status, 130) << r.err;
  ASSERT_FALSE(in_hand.empty()) << "no salvage was seen under way";
  EXPECT_TRUE(TemporaryNames(s.out).empty());
  // ".NAME.seq.tmp-XXXXXX" or ".NAME.lost.txt.tmp-XXXXXX": the file in hand. Files are
  // checked in name order: those up to it have both outputs, whole; the others none.
  const std::string in_hand_file = in_hand.substr(1, in_hand.find(".dbt") + 3);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(s.dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  bool past = false;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string seq = s.out + "/" + name + ".seq", lost = s.out + "/" + name + ".lost.txt";
    EXPECT_EQ(fs::exists(seq), !past);
    EXPECT_EQ(fs::exists(lost), !past);
    if (!past) {
      const auto records = ParseSequential(FileBytes(seq));
      ASSERT_TRUE(records.has_value());
      EXPECT_EQ(records->size(), name.rfind("big", 0) == 0 ? kBigRecords
                                 : name == "x.dbt"         ? 5u
                                                           : 7u);
      EXPECT_NE(FileBytes(lost).find("Summary: " + std::to_string(records->size()) + " of "),
                std::string::npos);
    }
    if (name == in_hand_file) past = true;
  }
  EXPECT_TRUE(past) << in_hand_file;
}

// A run killed outright leaves no half file under a final name.
TEST(SalvageRun, KilledRunLeavesNoHalfOutput) {
  const Setting s;
  AddBigFiles(s);
  Result r;
  const std::string in_hand = SignalDuringSalvage(s, SIGKILL, r);
  ASSERT_FALSE(in_hand.empty()) << "no salvage was seen under way";
  // ".NAME.seq.tmp-XXXXXX": NAME.seq is not there.
  const std::string final_name = in_hand.substr(1, in_hand.find(".tmp-") - 1);
  EXPECT_FALSE(fs::exists(s.out + "/" + final_name)) << final_name;
}

// A disk that fills: a clear error naming the file, exit 2, nothing under the final names.
TEST(SalvageRun, FullDiskLeavesNothingUnderTheFinalName) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const Setting s;
  clitest::WriteDates(s.dir + "/x.dbt", 200000, 1);  // some 1.6 MB of records
  const std::string small = s.top.path() + "/small";
  fs::create_directory(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  // An earlier salvage's output stays as it was: nothing replaces it.
  std::ofstream(small + "/x.dbt.seq") << "an earlier salvage";
  const Result r = RunBtrcheck({"--salvage", small, "--force", s.dir});
  const std::string earlier = FileBytes(small + "/x.dbt.seq");
  const auto left = std::distance(fs::directory_iterator(small), fs::directory_iterator());
  ::umount2(small.c_str(), MNT_DETACH);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("btrcheck: cannot write " + small + "/x.dbt.seq: No space left on device\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("Не смог сохранить записи"), std::string::npos) << r.out;
  EXPECT_EQ(earlier, "an earlier salvage");
  // The smaller file's salvage fitted; the larger left nothing of its own.
  EXPECT_EQ(left, 3);
}

}  // namespace
