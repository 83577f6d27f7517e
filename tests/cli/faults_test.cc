// btrcheck under faults around the check: standard streams closed, outputs that cannot be
// made, output that is no terminal, entries that are no files, names 1251 cannot spell. Each
// case is a command, its exit status and its standard error; the files it saves are compared
// byte for byte with those of the same command run plainly.
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cli/outputs.h"
#include "cli/saving_view.h"
#include "engine/check_control.h"
#include "engine/recording_view.h"
#include "platform/cp1251.h"
#include "platform/handover.h"
#include "platform/regional.h"
#include "tests/cli/date_file.h"
#include "tests/cli/run_program.h"
#include "tests/engine/check_fixture.h"
#include "tests/support/btr_writer.h"
#include "tests/support/unprivileged.h"

namespace {

using clitest::ReadAll;
using enginetest::TempDir;

// The checked directory with a sound data file and one whose dates are all wrong, and an
// output directory beside it.
struct Setting {
  TempDir top;
  std::string dir = top.path() + "/checked", out = top.path() + "/out";

  Setting() {
    std::filesystem::create_directory(dir);
    std::filesystem::create_directory(out);
    clitest::WriteDates(dir + "/good.dbt", 5, 1);
    clitest::WriteDates(dir + "/wrong.dbt", 3, 0);
  }
};

// How one command is run: its arguments, and which standard streams it starts without.
struct Command {
  std::vector<std::string> args;
  bool close_out = false, close_err = false;
  bool unprivileged = false;               // without root's powers, which write into any directory
  std::vector<std::string> launcher = {};  // a program that runs btrcheck, with its arguments
  const char* skip = nullptr;              // why the case cannot run here
};

struct Outcome {
  int status = -1;
  std::string out, err;
};

Outcome RunCommand(const Command& c, const std::string& io_dir) {
  const std::string out = io_dir + "/stdout", err = io_dir + "/stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (c.close_out)
    posix_spawn_file_actions_addclose(&actions, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (c.close_err)
    posix_spawn_file_actions_addclose(&actions, 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Outcome o;
  std::vector<std::string> launcher = c.launcher;
  if (c.unprivileged && geteuid() == 0) {
    const std::string id = btrtest::kUnprivilegedId;
    launcher = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
  }
  const pid_t pid = clitest::SpawnBtrcheck(c.args, actions, launcher);
  posix_spawn_file_actions_destroy(&actions);
  if (pid < 0) return o;
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) o.status = WEXITSTATUS(wstatus);
  o.out = ReadAll(out);
  o.err = ReadAll(err);
  return o;
}

struct Case {
  const char* name;
  std::function<Command(const Setting&)> command;
  int status;
  std::string err;  // standard error whole; "$TOP" stands for the top directory
  // The files the command saves, by name in the output directory: each must equal what the
  // command run with all three streams open saves there. None: nothing is saved at all.
  std::vector<std::string> saved;
  // Texts standard output must hold (UTF-8), each once.
  std::vector<std::string> printed = {};
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

std::vector<std::string> SaveBoth(const Setting& s, std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"--save", s.out + "/protocol.txt", "--errors",
                                   s.out + "/errors.txt"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// 10001 entries the mask lists: the run writes a note to standard error while it saves.
std::string TooManyEntries(const Setting& s) {
  const std::string many = s.top.path() + "/many";
  std::filesystem::create_directory(many);
  for (int i = 0; i <= 10000; ++i) std::ofstream(many + "/f" + std::to_string(i) + ".dbt");
  return many;
}

// A 5.x file of four records (512-byte pages, an integer key with duplicates) made 1 TiB long
// with a hole, checked by `args` under a limit of 300 MB of address space.
Command SparseTebibyteFile(const Setting& s, std::vector<std::string> args) {
  Command c{SaveBoth(s, std::move(args))};
  c.launcher = {"/usr/bin/prlimit", "--as=307200000"};
#if defined(__SANITIZE_ADDRESS__)
  c.skip = "the address sanitizer's shadow memory does not fit a memory limit";
#endif
  btrtest::FileSpec spec;
  spec.format = btrtest::Format::k5x;
  spec.page_size = 512;
  spec.record_length = 4;
  btrtest::SegmentSpec number;
  number.offset = 0, number.length = 4, number.flags = 0x0101, number.type = 1;
  spec.keys = {btrtest::KeySpec{{number}}};
  const std::string file = s.dir + "/sparse.dbt";
  std::string error;
  EXPECT_TRUE(btrtest::WriteBtrieveFile(
      file, spec,
      [](uint64_t i, std::vector<uint8_t>& r) {
        r = {static_cast<uint8_t>(i), 0, 0, 0};
        return i < 4;
      },
      nullptr, &error))
      << error;
  std::error_code failed;
  std::filesystem::resize_file(file, uint64_t{1} << 40, failed);
  if (failed) c.skip = "no sparse file of 1 TiB here";
  return c;
}

const Case kCases[] = {
    // Closed standard streams: the saved files take no descriptor of a standard stream.
    {"StandardOutputClosed",
     [](const Setting& s) {
       return Command{SaveBoth(s, {s.dir}), true};
     },
     1,
     "",
     {"protocol.txt", "errors.txt"}},
    {"StandardErrorClosedWhileANoteIsWritten",
     [](const Setting& s) {
       return Command{SaveBoth(s, {TooManyEntries(s)}), false, true};
     },
     3,
     "",
     {"protocol.txt", "errors.txt"}},
    {"BothClosed",
     [](const Setting& s) {
       return Command{SaveBoth(s, {TooManyEntries(s)}), true, true};
     },
     3,
     "",
     {"protocol.txt", "errors.txt"}},

    // Outputs that cannot be made are set-up errors, found before the first file is opened.
    {"SaveIntoAMissingDirectory",
     [](const Setting& s) {
       return Command{{"--save", s.out + "/no/such/p.txt", s.dir}};
     },
     2,
     "btrcheck: --save: cannot create file $TOP/out/no/such/p.txt: No such file or directory\n",
     {}},
    {"ErrorsWithAnEmptyName",
     [](const Setting& s) {
       return Command{{"--save", s.out + "/p.txt", "--errors", "", s.dir}};
     },
     2,
     "btrcheck: --errors: the name is empty\n",
     {}},
    {"SaveOverADirectory",
     [](const Setting& s) {
       return Command{{"--save", s.out, s.dir}};
     },
     2,
     "btrcheck: --save: cannot create file $TOP/out: Is a directory\n",
     {}},
    {"SaveToANameThatEndsAsADirectory",
     [](const Setting& s) {
       return Command{{"--save", s.out + "/p.txt/", s.dir}};
     },
     2,
     "btrcheck: --save: cannot create file $TOP/out/p.txt/: Is a directory\n",
     {}},
    {"SaveToANameTooLong",
     [](const Setting& s) {
       return Command{{"--save", s.out + "/" + std::string(300, 'p'), s.dir}};
     },
     2,
     "btrcheck: --save: cannot create file $TOP/out/" + std::string(300, 'p') +
         ": File name too long\n",
     {}},
    {"ErrorsBelowAFile",
     [](const Setting& s) {
       return Command{{"--errors", s.dir + "/good.dbt/e.txt", s.dir}};
     },
     2,
     "btrcheck: --errors: cannot create file $TOP/checked/good.dbt/e.txt: Not a directory\n",
     {}},
    {"ErrorsIntoADirectoryWithoutPermission",
     [](const Setting& s) {
       std::filesystem::permissions(s.top.path(), std::filesystem::perms(0755));
       std::filesystem::permissions(s.out, std::filesystem::perms(0555));
       Command c{{"--errors", s.out + "/errors.txt", s.dir}};
       c.unprivileged = true;
       return c;
     },
     2,
     "btrcheck: --errors: cannot create file $TOP/out/errors.txt: Permission denied\n",
     {}},
    {"SaveOverAFileWithoutPermission",
     [](const Setting& s) {
       std::filesystem::permissions(s.top.path(), std::filesystem::perms(0755));
       std::ofstream(s.top.path() + "/p.txt") << "kept";
       std::filesystem::permissions(s.top.path() + "/p.txt", std::filesystem::perms(0444));
       Command c{{"--save", s.top.path() + "/p.txt", s.dir}};
       c.unprivileged = true;
       return c;
     },
     2,
     "btrcheck: --save: cannot create file $TOP/p.txt: Permission denied\n",
     {}},
    // A name at the root: the root is the directory that would hold it.
    {"SaveToANameAtTheRootWithoutPermission",
     [](const Setting& s) {
       std::filesystem::permissions(s.top.path(), std::filesystem::perms(0755));
       Command c{{"--save", "/btrcheck-no-such-output.txt", s.dir}};
       c.unprivileged = true;
       return c;
     },
     2,
     "btrcheck: --save: cannot create file /btrcheck-no-such-output.txt: Permission denied\n",
     {}},

    // A pass by key over a sparse 1 TiB 5.x file of four records keeps what it reads, not a
    // bit per page of the file's length (268 MB for 512-byte pages): it fits 300 MB.
    {"KeyPassOverASparseTebibyteFileUnderAMemoryLimit",
     [](const Setting& s) {
       return SparseTebibyteFile(s, {"--order", "key0", "--mask", "sparse.dbt", s.dir});
     },
     0,
     "",
     {"protocol.txt", "errors.txt"},
     {"Прочитал удачно 4 записей\n"}},

    // So does the structure check, whose page sets grow with the pages it marks.
    {"DeepCheckOverASparseTebibyteFileUnderAMemoryLimit",
     [](const Setting& s) {
       return SparseTebibyteFile(s, {"--deep", "--mask", "sparse.dbt", s.dir});
     },
     0,
     "",
     {"protocol.txt", "errors.txt"},
     {"Прочитал удачно 4 записей\n", "Структура файла в порядке\n"}},

    // A mask matches names that 1251 cannot spell by their letters too: both files are checked.
    {"MaskMatchesANameWithACharacter1251Lacks",
     [](const Setting& s) {
       clitest::WriteDates(s.dir + "/счёт_a.dbt", 2, 1);
       clitest::WriteDates(s.dir + "/счёт_ü.dbt", 2, 1);
       return Command{SaveBoth(s, {"--mask", "сч*", s.dir})};
     },
     0,
     "",
     {"protocol.txt", "errors.txt"},
     // The name 1251 cannot spell is shown by its own bytes, as before.
     {"Обрабатываю файл : $DIR/счёт_a.dbt\n",
      "Обрабатываю файл : $DIR/" + plat::Cp1251ToUtf8("счёт_ü.dbt") + "\n"}},
};

class Faults : public testing::TestWithParam<Case> {};

TEST_P(Faults, ExitStatusMessageAndSavedFiles) {
  const Case& c = GetParam();
  const Setting setting;
  const Command command = c.command(setting);
  if (command.skip != nullptr) GTEST_SKIP() << command.skip;
  TempDir io;
  const Outcome o = RunCommand(command, io.path());
  EXPECT_EQ(o.status, c.status) << o.out << o.err;
  std::string err = c.err;
  if (const auto at = err.find("$TOP"); at != std::string::npos)
    err.replace(at, 4, setting.top.path());
  if (!command.close_err) {
    EXPECT_EQ(o.err, err);
  }
  if (c.status == 2) {
    EXPECT_EQ(o.out, "") << "the run started";
    EXPECT_FALSE(std::filesystem::exists(setting.top.path() + "/protocol.txt"));
  }
  for (std::string text : c.printed) {
    if (const auto at = text.find("$DIR"); at != std::string::npos)
      text.replace(at, 4, setting.dir);
    const auto first = o.out.find(text);
    EXPECT_NE(first, std::string::npos) << text << " not in:\n" << o.out;
    if (first != std::string::npos) {
      EXPECT_EQ(o.out.find(text, first + 1), std::string::npos) << text;
    }
  }

  // What the same command saves with its streams open.
  std::vector<std::pair<std::string, std::string>> saved;
  for (const std::string& name : c.saved) {
    const std::string path = setting.out + "/" + name;
    saved.emplace_back(name, ReadAll(path));
    std::filesystem::remove(path);
  }
  if (c.saved.empty()) {
    EXPECT_TRUE(std::filesystem::is_empty(setting.out)) << "an output was made";
    return;
  }
  Command plain = command;
  plain.close_out = plain.close_err = false;
  const Outcome reference = RunCommand(plain, io.path());
  EXPECT_EQ(reference.status, c.status);
  for (const auto& [name, bytes] : saved) {
    const std::string expected = ReadAll(setting.out + "/" + name);
    EXPECT_TRUE(bytes == expected) << name << " differs from the plain run's:\n" << bytes;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Faults, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// An output that passed the check at set-up but cannot be created when the run's list is
// built (the file system changed in between) still ends the start before the worker exists.
TEST(Outputs, ACreationThatFailsAtTheStartStartsNoWorker) {
  const Setting s;
  engine::RecordingView shown;
  cli::SavingView view(shown, s.out + "/gone/p.txt", std::nullopt);
  engine::CheckSettings settings;
  auto job = std::make_unique<engine::JobState>();
  plat::HandoverQueue handover;
  const plat::FixedRegionalFormats regional("dd.mm.yyyy", '.', "hh:nn:ss", ':');
  try {
    [[maybe_unused]] auto worker =
        engine::StartRun(settings, *job, s.dir, "*.dbt", view, handover, regional);
    ADD_FAILURE() << "the run started";
  } catch (const cli::OutputError& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot create file " + s.out + "/gone/p.txt: No such file or directory");
  }
  EXPECT_EQ(job->FileCount, 2u);  // listed, and nothing opened since
  for (const std::string& line : shown.protocol)
    EXPECT_EQ(line.find("good.dbt"), std::string::npos);
}

// The system calls of one run of btrcheck, seen by strace: the lines of its log that hold
// `call`. Empty when strace is not there or may not trace here (the test then skips).
std::vector<std::string> TracedCalls(const std::vector<std::string>& args, const std::string& call,
                                     const std::string& trace = "write") {
  TempDir io;
  const std::string log = io.path() + "/trace";
  const clitest::Result r = clitest::RunBtrcheck(
      args, "", {}, {"/usr/bin/strace", "-f", "-qq", "-e", "trace=" + trace, "-o", log});
  std::vector<std::string> lines;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find(call) != std::string::npos) lines.push_back(line);
  return lines;
}

// Output that is no terminal goes out in blocks: 2000 findings through a file took one write
// each, and the worker waited for every one.
TEST(Output, StandardOutputThatIsNoTerminalIsWrittenInBlocks) {
  if (!std::filesystem::exists("/usr/bin/strace")) GTEST_SKIP() << "no strace";
  const Setting s;
  clitest::WriteDates(s.dir + "/many.dbt", 2000, 0);  // a finding per record
  const std::vector<std::string> writes = TracedCalls({s.dir}, "write(1,");
  if (writes.empty()) GTEST_SKIP() << "strace cannot trace here";
  // 2000 lines of about 60 bytes, and three files: a few blocks, not a write per line.
  EXPECT_LT(writes.size(), 20u) << writes.size() << " writes, the first: " << writes.front();
}

// Entries that are no files are refused from their kind and never opened: opening a FIFO
// released its waiting writer, and a device's open has effects of its own (a serial port
// raises its lines, a tape rewinds). A link to a FIFO is judged by what it names.
TEST(NoFiles, FifosSocketsAndDevicesAreRefusedUnopened) {
  const Setting s;
  const std::string fifo = s.dir + "/fifo.dbt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::filesystem::create_symlink(fifo, s.dir + "/link.dbt");
  // A writer that waits in its open until a reader comes; it must still wait after the run.
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    _exit(fd >= 0 ? 0 : 1);
  }
  const auto release_writer = [&] {
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    int wstatus = 0;
    waitpid(writer, &wstatus, 0);
    if (fd >= 0) ::close(fd);
  };
  std::vector<std::string> refused = {"fifo.dbt", "link.dbt", "socket.dbt"};
  // A socket that listens: an open would fail, but it must not even be tried.
  const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listening, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = s.dir + "/socket.dbt";
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listening, 1), 0);
  // A device node (the null device's numbers), where this user may make one.
  if (::mknod((s.dir + "/device.dbt").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0)
    refused.push_back("device.dbt");

  const bool traced = std::filesystem::exists("/usr/bin/strace");
  std::vector<std::string> opens;
  clitest::Result r;
  if (traced) {
    TempDir io;
    const std::string log = io.path() + "/trace";
    r = clitest::RunBtrcheck(
        {"--no-check-keys", s.dir}, "", {},
        {"/usr/bin/strace", "-f", "-qq", "-e", "trace=open,openat", "-o", log});
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
      for (const std::string& name : refused)
        if (line.find(name) != std::string::npos) opens.push_back(line);
  } else {
    r = clitest::RunBtrcheck({"--no-check-keys", s.dir});
  }
  ::close(listening);
  int wstatus = 0;
  const pid_t waiting = waitpid(writer, &wstatus, WNOHANG);
  release_writer();
  EXPECT_EQ(waiting, 0) << "the FIFO's writer was let go: the FIFO was opened";
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  for (const std::string& name : refused)
    EXPECT_NE(r.out.find("Обрабатываю файл : " + s.dir + "/" + name +
                         "\n! Ошибка : не смог открыть файл.  Код ошибки 30 Не Btrieve-файл\n"),
              std::string::npos)
        << name << "\n"
        << r.out;
  EXPECT_EQ(clitest::Joined(opens), "");
}

}  // namespace
