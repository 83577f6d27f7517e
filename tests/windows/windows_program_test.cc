// btrcheck.exe as a user runs it on Windows: Ctrl-Break, the vendor's DLL, a long path, names
// and arguments outside code page 1251, a file held open by a writer.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/cp1251.h"
#include "platform/os_path.h"
#include "tests/cli/run_program.h"
#include "tests/cli/stopped_run.h"
#include "tests/windows/windows_fixture.h"

namespace wintest {
namespace {

using clitest::Result;
using clitest::RunBtrcheck;

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

std::string FileLine(const std::string& path) {
  return "Обрабатываю файл : " + path + "\nОткрыл\n";
}

// Ctrl-C and Ctrl-Break at the console stop the check as SIGINT does on Linux: the pass ends,
// no later file is opened, the summary is printed, both files are saved, "btrcheck: stopped",
// and exit status 130. Under Wine a console exists only on a terminal, so ctest runs this case
// under script(1); the event goes to the whole console, which this test ignores meanwhile.
TEST(WindowsConsole, CtrlCAndCtrlBreakStopTheCheckAndStillPrintTheSummaryAndSaveBothFiles) {
  if (GetConsoleWindow() == nullptr) GTEST_SKIP() << "no console: run on a terminal";
  for (const DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT}) {
    SCOPED_TRACE(event == CTRL_C_EVENT ? "Ctrl-C" : "Ctrl-Break");
    enginetest::TempDir dir, out;
    dir.AddFile("a_missing.dbt", 10);
    dir.AddFile("b_endless.dbt", 10);
    dir.AddFile("c_endless.dbt", 10);
    const std::string save = out.path() + "\\protocol.txt", errors = out.path() + "\\errors.txt";
    bool signalled = false;
    const Result r = RunBtrcheck(
        {"--engine-library", TEST_LIBRARY, "--save", save, "--errors", errors, dir.path()}, "",
        [&](int pid, const std::string& out_path) {
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          while (clitest::ReadAll(out_path).find(plat::Utf8ToCp1251("Читаю файл")) ==
                     std::string::npos &&
                 std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          SetConsoleCtrlHandler(nullptr, TRUE);
          signalled = GenerateConsoleCtrlEvent(event, 0) != 0;
          if (!signalled) {
            const HANDLE child = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
            TerminateProcess(child, 99);
            CloseHandle(child);
          }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the event's own delivery here
    SetConsoleCtrlHandler(nullptr, FALSE);
    // Wine 8 sends no Ctrl-Break to a console's processes (GenerateConsoleCtrlEvent fails);
    // the handler takes it as it takes Ctrl-C, which is sent.
    if (!signalled && event == CTRL_BREAK_EVENT) {
      RecordProperty("ctrl_break", "not deliverable here");
      continue;
    }
    ASSERT_TRUE(signalled) << "GenerateConsoleCtrlEvent: error " << GetLastError();
    EXPECT_EQ(r.status, 130) << r.err;
    clitest::ExpectStoppedInTheEndlessFile(r, dir.path(), save, errors, "\\");
  }
}

// A DLL built by the same cross compiler, exporting BTRCALLID as the vendor's does, answers
// every call of the run.
TEST(WindowsProgram, TheVendorsDllAnswersThroughEngineLibrary) {
  enginetest::TempDir dir;
  dir.AddFile("a_missing.dbt", 10);
  dir.AddFile("b_empty.dbt", 10);
  const Result r = RunBtrcheck({"--engine-library", TEST_LIBRARY, dir.path()});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("Обрабатываю файл : " + dir.path() +
                       "\\a_missing.dbt\n! Ошибка : не смог открыть файл.  Код ошибки 12 Файл "
                       "не найден\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(FileLine(dir.path() + "\\b_empty.dbt") + "Записей 0. Индексов 0\n"),
            std::string::npos)
      << r.out;
}

TEST_F(WindowsTest, TheProgramChecksAFileAtTheEndOfALongPath) {
  std::string deep = dir_;
  for (int i = 0; i < 5; ++i) {
    deep += "\\" + std::string(60, static_cast<char>('k' + i));
    MakeDirectory(deep);
  }
  CopyDataFileTo(deep + "\\long.dbt");
  const Result r = RunBtrcheck({deep});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(FileLine(deep + "\\long.dbt")), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Прочитал удачно 20 записей"), std::string::npos) << r.out;
}

// The directory's name arrives in UTF-16: a Cyrillic one is shown in 1251, one that 1251
// cannot spell keeps its bytes, as the names in it do, and every file is still checked.
TEST_F(WindowsTest, TheProgramTakesArgumentsAndNamesInUtf16) {
  for (const std::string name : {"Данные", "données-中"}) {
    SCOPED_TRACE(name);
    const std::string sub = dir_ + "\\" + name;
    MakeDirectory(sub);
    CopyDataFileTo(sub + "\\données.dbt");
    CopyDataFileTo(sub + "\\中.dbt");
    CopyDataFileTo(sub + "\\Клиенты.dbt");
    const Result r = RunBtrcheck({sub});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string shown = plat::Cp1251ToUtf8(plat::NameToCp1251(sub));
    EXPECT_NE(r.out.find(FileLine(shown + "\\Клиенты.dbt")), std::string::npos) << r.out;
    EXPECT_EQ(Count(r.out, "Открыл\n"), 3) << r.out;
    EXPECT_EQ(Count(r.out, "Прочитал удачно 20 записей"), 3) << r.out;
  }
}

TEST_F(WindowsTest, TheProgramChecksAFileAWriterHoldsOpen) {
  CopyDataFileTo(dir_ + "\\held.dbt");
  const HANDLE held =
      CreateFileW(plat::LongPath(dir_ + "\\held.dbt").c_str(), GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const Result r = RunBtrcheck({dir_});
  CloseHandle(held);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(FileLine(dir_ + "\\held.dbt")), std::string::npos) << r.out;
}

// Standard streams that are the null device or not there at all (a service, a scheduled task
// or a parent that gave no handle): the check runs as with files, and what it saves takes no
// standard stream's place, so it is what a run with all three streams saves.
struct StreamsCase {
  const char* name;
  clitest::Streams streams;
};

void PrintTo(const StreamsCase& c, std::ostream* os) {
  *os << c.name;
}

class WindowsStreams : public WindowsTest, public testing::WithParamInterface<StreamsCase> {};

TEST_P(WindowsStreams, TheCheckRunsAndSavesWhatAPlainRunSaves) {
  using clitest::ReadAll;
  CopyDataFileTo(dir_ + "\\a.dbt");
  std::ofstream(fs::u8path(dir_ + "\\b.dbt"), std::ios::binary) << "no data file";  // listed
  const auto run = [&](const std::string& out, const clitest::Streams& streams) {
    MakeDirectory(out);
    return clitest::RunBtrcheckWith(
        {"--save", out + "\\protocol.txt", "--errors", out + "\\errors.txt", dir_}, streams);
  };
  const Result r = run(dir_ + "\\out", GetParam().streams);
  const Result plain = run(dir_ + "\\plain", {});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  ASSERT_EQ(plain.status, 1) << plain.out << plain.err;
  for (const char* name : {"\\protocol.txt", "\\errors.txt"}) {
    const std::string saved = ReadAll(dir_ + "\\out" + name);
    EXPECT_FALSE(saved.empty()) << name;
    EXPECT_TRUE(saved == ReadAll(dir_ + "\\plain" + name)) << name << ":\n" << saved;
  }
  if (GetParam().streams.out == clitest::Stream::kFile) {
    EXPECT_NE(r.out.find(FileLine(dir_ + "\\a.dbt")), std::string::npos) << r.out;
  }
}

using clitest::Stream;
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsStreams,
    testing::Values(StreamsCase{"AllThreeAreNul", {Stream::kNul, Stream::kNul, Stream::kNul}},
                    StreamsCase{"NoOutput", {Stream::kFile, Stream::kNone, Stream::kFile}},
                    StreamsCase{"NoError", {Stream::kFile, Stream::kFile, Stream::kNone}},
                    StreamsCase{"NoStreamsAtAll", {Stream::kNone, Stream::kNone, Stream::kNone}}),
    [](const testing::TestParamInfo<StreamsCase>& info) { return info.param.name; });

// The directory no file can be made in, in Windows' spelling, that the ctest entry
// windows_locked_directory_tests names (with_locked_directory.sh); empty when none does.
std::string LockedDirectory() {
  const char* unix_path = std::getenv("BTRCHECK_LOCKED_DIRECTORY");
  if (unix_path == nullptr || *unix_path == '\0') return "";
  std::string path = std::string("Z:") + unix_path;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(fs::u8path(dir)))
    names.push_back(e.path().filename().string());
  return names;
}

// An output that cannot be written is refused before the run, as on Linux: the option, the
// path and the reason on standard error, exit status 2, nothing printed and nothing written.
// A read-only file is one; on Windows a directory refuses new files by its access list,
// which Wine does not keep: there it is one whose Linux directory is immutable.
struct RefusalCase {
  const char* name;
  const char* option;
  bool locked;  // into the locked directory; else onto a read-only file
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name;
}

class WindowsRefusal : public WindowsTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(WindowsRefusal, AnOutputThatCannotBeWrittenIsRefusedBeforeTheRun) {
  const RefusalCase& c = GetParam();
  CopyDataFileTo(dir_ + "\\a.dbt");
  std::string into = dir_ + "\\out";
  if (c.locked) {
    into = LockedDirectory();
    if (into.empty()) GTEST_SKIP() << "no locked directory: run as windows_locked_directory_tests";
  } else {
    MakeDirectory(into);
  }
  const std::string taken = into + "\\taken.txt";
  const std::wstring taken_os = plat::LongPath(taken);
  if (!c.locked) {
    std::ofstream(fs::u8path(taken), std::ios::binary) << "earlier\n";
    ASSERT_TRUE(SetFileAttributesW(taken_os.c_str(), FILE_ATTRIBUTE_READONLY));
  }
  const bool salvage = std::string(c.option) == "--salvage";
  const std::string target = salvage ? into : taken;
  const std::vector<std::string> before = Entries(into);
  const Result r = RunBtrcheck({c.option, target, dir_});
  if (!c.locked) SetFileAttributesW(taken_os.c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_EQ(r.err, salvage ? "btrcheck: cannot write into " + into + ": Permission denied\n"
                           : std::string("btrcheck: ") + c.option + ": cannot create file " +
                                 target + ": Permission denied\n");
  EXPECT_EQ(r.out, "") << "the run started";
  EXPECT_EQ(Entries(into), before) << "something was written";
  if (!c.locked) {
    EXPECT_EQ(clitest::ReadAll(taken), "earlier\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsRefusal,
    testing::Values(RefusalCase{"SaveOntoAReadOnlyFile", "--save", false},
                    RefusalCase{"ErrorsOntoAReadOnlyFile", "--errors", false},
                    RefusalCase{"JsonOntoAReadOnlyFile", "--json", false},
                    RefusalCase{"MetricsOntoAReadOnlyFile", "--metrics", false},
                    RefusalCase{"SaveIntoALockedDirectory", "--save", true},
                    RefusalCase{"ErrorsIntoALockedDirectory", "--errors", true},
                    RefusalCase{"JsonIntoALockedDirectory", "--json", true},
                    RefusalCase{"MetricsIntoALockedDirectory", "--metrics", true},
                    RefusalCase{"SalvageIntoALockedDirectory", "--salvage", true}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// A directory's read-only attribute does not keep files out of it on Windows (Explorer sets
// it on folders it customizes): an output there is written, and the check that asks leaves
// nothing of its own behind.
TEST_F(WindowsTest, AnOutputGoesIntoADirectoryMarkedReadOnly) {
  CopyDataFileTo(dir_ + "\\a.dbt");
  const std::string into = dir_ + "\\marked";
  MakeDirectory(into);
  const std::wstring into_os = plat::LongPath(into);
  ASSERT_TRUE(SetFileAttributesW(into_os.c_str(), FILE_ATTRIBUTE_READONLY));
  const Result r = RunBtrcheck({"--save", into + "\\protocol.txt", dir_});
  SetFileAttributesW(into_os.c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Entries(into), std::vector<std::string>{"protocol.txt"});
}

}  // namespace
}  // namespace wintest
