// btrcheck as a program: exit statuses, the protocol on standard output, the saved protocol
// and error list, the reduced protocol, the owner file, and Ctrl-C.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/cli/date_file.h"
#include "tests/cli/run_program.h"
#include "tests/cli/stopped_run.h"
#include "tests/engine/check_fixture.h"

namespace {

using clitest::Joined;
using clitest::Result;
using clitest::RunBtrcheck;
using enginetest::TempDir;

const std::vector<std::string> kHeader = {"Результаты проверки битривовских файлов чтением", ""};

std::vector<std::string> Concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(Program, HelpAndUsageErrors) {
  const Result help = RunBtrcheck({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: btrcheck [options] [DIRECTORY]"), std::string::npos);
  const Result version = RunBtrcheck({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(testing::internal::RE::FullMatch(version.out, "btrcheck [0-9]+\\.[0-9]+\\.[0-9]+\n"))
      << version.out;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--order", "sideways"},
           {"--owner-file", "/nonexistent/owner"},
           {"--engine-library", "/nonexistent/libbtrv.so"},
           {"--engine-library", BTRCHECK_BINARY_DIR "/btrcheck"},  // not a library
       }) {
    const Result r = RunBtrcheck(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_TRUE(r.out.empty()) << args[0];
    EXPECT_EQ(r.err.rfind("btrcheck: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  }
}

TEST(Program, CleanCheckExitsZeroWithTheWholeProtocol) {
  TempDir dir;
  clitest::WriteDates(dir.path() + "/x.dbt", 3, 1);
  const Result r = RunBtrcheck({"--no-check-keys", dir.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, Joined(Concat({kHeader,
                                  {"", "Обрабатываю файл : " + dir.path() + "/x.dbt", "Открыл",
                                   "Записей 3. Индексов 1", "Читаю файл в физическом порядке",
                                   "Прочитал удачно 3 записей", "", "Обработка завершена",
                                   "Ошибок чтения     : 0", "Логических ошибок : 0", ""}})));
  EXPECT_TRUE(r.err.empty()) << r.err;  // no progress bar when standard error is no terminal
}

// Two files that are no Btrieve files and one that is missing from the engine's view.
struct FailingDirectory {
  TempDir dir;
  FailingDirectory() {
    dir.AddFile("a.dbt", 100);
    dir.AddFile("b.dbt", 100);
    dir.AddFile("c.txt", 100);
  }
  std::vector<std::string> FileLines() const {
    const std::string fail = "! Ошибка : не смог открыть файл.  Код ошибки 30 Не Btrieve-файл";
    return {"", "Обрабатываю файл : " + dir.path() + "/a.dbt", fail,
            "", "Обрабатываю файл : " + dir.path() + "/b.dbt", fail};
  }
  std::vector<std::string> Summary() const {
    return {"",
            "Обработка завершена",
            "Ошибок чтения     : 2",
            "Логических ошибок : 0",
            "",
            "Файлы с ошибками :",
            "  a.dbt",
            "  b.dbt"};
  }
};

TEST(Program, ErrorsFoundExitOneAndFilesAreSavedAsTheWindowSavesThem) {
  FailingDirectory failing;
  TempDir out;
  const std::string save = out.path() + "/protocol.txt", errors = out.path() + "/errors.txt";
  const Result r = RunBtrcheck({"--save", save, "--errors", errors, failing.dir.path()});
  EXPECT_EQ(r.status, 1);
  const std::vector<std::string> protocol =
      Concat({kHeader, failing.FileLines(), failing.Summary()});
  EXPECT_EQ(r.out, Joined(protocol));
  // Code page 1251, CR LF after every line.
  EXPECT_EQ(clitest::ReadAll(save), plat::Utf8ToCp1251(Joined(protocol, "\r\n")));
  const std::string fail = failing.FileLines()[2];
  EXPECT_EQ(
      clitest::ReadAll(errors),
      plat::Utf8ToCp1251(Joined(
          {failing.dir.path() + "/a.dbt " + fail, failing.dir.path() + "/b.dbt " + fail}, "\r\n")));
}

TEST(Program, ErrorsOnlyPrintsTheReducedProtocol) {
  FailingDirectory failing;
  TempDir out;
  const std::string save = out.path() + "/protocol.txt";
  const Result r = RunBtrcheck({"--errors-only", "--save", save, failing.dir.path()});
  EXPECT_EQ(r.status, 1);
  const auto lines = failing.FileLines();
  EXPECT_EQ(r.out, Joined({lines[1], lines[2], lines[4], lines[5], "Обработка завершена",
                           "Ошибок чтения     : 2"}));
  // The saved protocol stays whole.
  EXPECT_EQ(clitest::ReadAll(save),
            plat::Utf8ToCp1251(Joined(Concat({kHeader, lines, failing.Summary()}), "\r\n")));
}

// The saved protocol is created after the list is built: a new file in the checked directory
// that the mask matches is not checked itself.
TEST(Program, AProtocolSavedIntoTheCheckedDirectoryIsNotChecked) {
  TempDir dir;
  clitest::WriteDates(dir.path() + "/x.dbt", 3, 1);
  const std::string save = dir.path() + "/protocol.dbt";
  const Result r = RunBtrcheck({"--no-check-keys", "--save", save, dir.path()});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("protocol.dbt"), std::string::npos) << r.out;
  // The same lines as standard output, the header included.
  EXPECT_TRUE(r.out.starts_with(Joined(kHeader))) << r.out;
  std::string crlf;
  for (const char c : r.out) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(clitest::ReadAll(save), plat::Utf8ToCp1251(crlf));
}

TEST(Program, SaveFailureIsASetUpError) {
  TempDir dir;
  dir.AddFile("a.dbt", 100);
  const Result r = RunBtrcheck({"--save", dir.path() + "/no/such/dir/p.txt", dir.path()});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("btrcheck: ", 0), 0u) << r.err;
}

// The owner name comes from a file or standard input and goes to the engine, never to the
// output.
TEST(Program, OwnerFileReachesTheEngine) {
  TempDir dir, secrets;
  dir.AddFile("owned.dbt", 10);
  const std::string owner_file = secrets.path() + "/owner";
  std::ofstream(owner_file) << "secret owner\r\nsecond line\n";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string third_line;
  } cases[] = {
      {{"--owner-file", owner_file}, "", 0, "Открыл"},
      {{"--owner-file", "-"}, "secret owner\n", 0, "Открыл"},
      {{"--owner-file", "-"},
       "wrong\n",
       1,
       "! Ошибка : не смог открыть файл.  Код ошибки 51 Неверный владелец"},
      {{}, "", 1, "! Ошибка : не смог открыть файл.  Код ошибки 51 Неверный владелец"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    for (const char* a : {"--engine-library", TEST_LIBRARY}) args.push_back(a);
    args.push_back(dir.path());
    const Result r = RunBtrcheck(args, c.input);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find("owned.dbt\n" + c.third_line + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("secret"), std::string::npos);
    EXPECT_EQ(r.err.find("secret"), std::string::npos);
  }
}

// Ctrl-C, a kill and a closed terminal stop the check under way as the stop button would: the
// file's pass ends, no later file is opened, the summary is printed and both files are saved.
// The run then says it was stopped and exits as a program stopped by that signal does.
TEST(Program, ASignalStopsTheCheckAndStillPrintsTheSummaryAndSavesBothFiles) {
  struct Case {
    int signal_number;
    int status;
  } cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
  for (const Case& c : cases) {
    SCOPED_TRACE(strsignal(c.signal_number));
    TempDir dir, out;
    dir.AddFile("a_missing.dbt", 10);
    dir.AddFile("b_endless.dbt", 10);
    dir.AddFile("c_endless.dbt", 10);
    const std::string save = out.path() + "/protocol.txt", errors = out.path() + "/errors.txt";
    const Result r = RunBtrcheck(
        {"--engine-library", TEST_LIBRARY, "--save", save, "--errors", errors, dir.path()}, "",
        [&](pid_t pid, const std::string& out_path) {
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          // Standard output is a file here, written per file: the library says when the
          // endless file's pass is on.
          static_cast<void>(out_path);
          while (!std::filesystem::exists(dir.path() + "/b_endless.dbt.reading") &&
                 std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          kill(pid, c.signal_number);
        });
    EXPECT_EQ(r.status, c.status) << r.err;
    clitest::ExpectStoppedInTheEndlessFile(r, dir.path(), save, errors, "/");
  }
}

// A check held inside an engine call that does not return cannot end its pass: the first signal
// asks it to stop, and a second one ends the program at once, by that signal.
TEST(Program, ASecondSignalEndsTheProgramAtOnce) {
  TempDir dir;
  dir.AddFile("stuck.dbt", 10);
  bool ran_on = false;
  siginfo_t ended{};
  RunBtrcheck(
      {"--engine-library", TEST_LIBRARY, dir.path()}, "",
      [&](pid_t pid, const std::string& out_path) {
        // Waits for the child's end for at most `seconds`, leaving it to be reaped.
        const auto ends_within = [&](double seconds) {
          const auto deadline =
              std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
          for (;;) {
            ended = {};
            if (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                ended.si_pid == pid)
              return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (clitest::ReadAll(out_path).find("Читаю файл") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        kill(pid, SIGINT);
        ran_on = !ends_within(0.3);
        kill(pid, SIGINT);
        if (!ends_within(10)) kill(pid, SIGKILL);
      });
  EXPECT_TRUE(ran_on) << "the first signal ended the program";
  EXPECT_EQ(ended.si_code, CLD_KILLED);
  EXPECT_EQ(ended.si_status, SIGINT);
}

}  // namespace
