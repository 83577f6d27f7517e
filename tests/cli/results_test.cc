// btrcheck's results where a run goes wrong around the check: names that code page 1251 cannot
// spell, a directory that is not there, error counters that wrap, a save that fails, a reader
// of standard output that goes away, record bytes that would drive a terminal, and the owner
// name typed at a terminal.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/terminal_text.h"
#include "platform/cp1251.h"
#include "tests/cli/date_file.h"
#include "tests/cli/run_program.h"
#include "tests/engine/check_fixture.h"

namespace {

using clitest::Result;
using clitest::RunBtrcheck;
using enginetest::TempDir;

using clitest::WriteDates;

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Before, "données.dbt" was listed as "donn?es.dbt": the file so named was checked twice and
// données.dbt never. Each name must reach its own file, also in a directory 1251 cannot spell.
TEST(Results, NamesThatCodePage1251CannotSpellReachTheirOwnFiles) {
  TempDir top;
  const std::string dir = top.path() + "/données";
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  WriteDates(dir + "/données.dbt", 3, 1);  // sound
  std::ofstream(dir + "/donn?es.dbt") << "not a Btrieve file";
  const Result r = RunBtrcheck({dir});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(Count(r.out, "Обрабатываю файл : "), 2u) << r.out;
  EXPECT_EQ(Count(r.out, "Прочитал удачно"), 1u) << r.out;
  EXPECT_EQ(Count(r.out, "Код ошибки 30 Не Btrieve-файл"), 1u) << r.out;
  EXPECT_EQ(r.out.find("Код ошибки 12"), std::string::npos) << r.out;
}

TEST(Results, MissingDirectoryIsASetUpError) {
  TempDir top;
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{top.path() + "/no-such-dir"}, {}}) {
    const Result r = RunBtrcheck(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_EQ(r.err.rfind("btrcheck: no directory ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
  // A file given as the directory lists nothing either.
  const Result r = RunBtrcheck({top.AddFile("plain.dbt", 10)});
  EXPECT_EQ(r.status, 2) << r.out;
}

// 65536 wrong dates brought the 16-bit logical error counter round to 0: the summary said 0,
// listed no failed file, and the exit status said no errors. Every output must count them all.
TEST(Results, SixtyFiveThousandFiveHundredThirtySixFindingsAreCountedInEveryOutput) {
  TempDir dir, out;
  WriteDates(dir.path() + "/wrapped.dbt", 65536, 0);
  const std::string save = out.path() + "/protocol.txt", errors = out.path() + "/errors.txt";
  const Result r = RunBtrcheck({"--save", save, "--errors", errors, dir.path()});
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string summary =
      "Обработка завершена\nОшибок чтения     : 0\nЛогических ошибок : 65536\n\n"
      "Файлы с ошибками :\n  wrapped.dbt\n";
  EXPECT_TRUE(r.out.ends_with(summary)) << r.out.substr(r.out.size() - 200);
  std::string saved_summary;
  for (const char c : summary) saved_summary += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(clitest::ReadAll(save).ends_with(plat::Utf8ToCp1251(saved_summary)));
  EXPECT_EQ(Count(clitest::ReadAll(errors), "\r\n"), 65536u);
}

// A save that fails while it writes (a full device) does not lose the other file.
TEST(Results, AFailedSaveStillSavesTheErrorList) {
  TempDir dir, out;
  dir.AddFile("a.dbt", 100);
  const std::string errors = out.path() + "/errors.txt";
  const Result r = RunBtrcheck({"--save", "/dev/full", "--errors", errors, dir.path()});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("btrcheck: write error on /dev/full: No space left on device"),
            std::string::npos)
      << r.err;
  EXPECT_NE(clitest::ReadAll(errors).find(plat::Utf8ToCp1251("Не Btrieve-файл")),
            std::string::npos);
}

// btrcheck | head: the reader goes away after one byte. The files asked for are still saved,
// and a run with none asked for ends early instead of checking on for nobody.
TEST(Results, AReaderThatGoesAwayLosesNoSavedFile) {
  TempDir dir, out;
  for (const char* name : {"a.dbt", "b.dbt", "c.dbt"}) dir.AddFile(name, 100);
  const std::string save = out.path() + "/protocol.txt", errors = out.path() + "/errors.txt";
  const std::string command = "'" + clitest::kProgram + "' --save '" + save + "' --errors '" +
                              errors + "' '" + dir.path() + "' 2>/dev/null | head -c 1 >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string saved = clitest::ReadAll(save);
  EXPECT_NE(saved.find(plat::Utf8ToCp1251("Обработка завершена")), std::string::npos) << saved;
  EXPECT_EQ(Count(clitest::ReadAll(errors), "\r\n"), 3u);
}

// A file named "a<LF>! Ошибка ..." put a line of its own choosing into the protocol, the error
// list and the saved files. Names show their control bytes as \xNN in every output, and each
// name still opens its own file.
TEST(Results, NamesCannotWriteLinesOfTheirOwn) {
  TempDir dir, out;
  const std::string fed = "a\n! Ошибка чтения записи #1. .dbt", escaped = "b\x1B[2J.dbt";
  WriteDates(dir.path() + "/" + fed, 3, 1);             // sound: opens and reads
  std::ofstream(dir.path() + "/" + escaped) << "text";  // no data file: fails
  const std::string save = out.path() + "/protocol.txt", errors = out.path() + "/errors.txt";
  const Result r = RunBtrcheck({"--save", save, "--errors", errors, dir.path()});
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string fed_shown = "a\\x0A! Ошибка чтения записи #1. .dbt",
                    escaped_shown = "b\\x1B[2J.dbt";
  const std::string fail = "! Ошибка : не смог открыть файл.  Код ошибки 30 Не Btrieve-файл";
  EXPECT_NE(r.out.find("Обрабатываю файл : " + dir.path() + "/" + fed_shown + "\nОткрыл\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Прочитал удачно 3 записей"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Обрабатываю файл : " + dir.path() + "/" + escaped_shown + "\n" + fail),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("Файлы с ошибками :\n  " + escaped_shown + "\n")) << r.out;
  // The file line holds the name's "!", so the error list takes it, as it takes every such line.
  const std::string fed_path = dir.path() + "/" + fed_shown;
  EXPECT_EQ(clitest::ReadAll(errors),
            plat::Utf8ToCp1251(fed_path + " Обрабатываю файл : " + fed_path + "\r\n" + dir.path() +
                               "/" + escaped_shown + " " + fail + "\r\n"));
  // No line of any output starts with what the names hold.
  for (const std::string& text : {r.out, plat::Cp1251ToUtf8(clitest::ReadAll(save))}) {
    EXPECT_EQ(text.find("\n! Ошибка чтения"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1B'), std::string::npos);
  }
}

// The access layer cut file names to 254 characters, so a file whose path is longer opened the
// file that the cut name names (here a decoy of 7 records) and reported its records under the
// right name. Our engine opens the file by its whole path; the vendor's library, which takes
// names only through the cut buffer, is never asked.
TEST(Results, LongPathsOpenTheirOwnFileOrNone) {
  struct Case {
    std::size_t length;  // at least this many bytes of path
    bool vendor;
  } cases[] = {{300, false}, {300, true}, {1100, false}, {1100, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + (c.vendor ? " vendor" : " ours"));
    TempDir top;
    std::string dir = top.path();
    for (char letter = 'd'; dir.size() + 9 < c.length; ++letter) {
      dir += "/" + std::string(200, letter);
      ASSERT_TRUE(std::filesystem::create_directory(dir));
    }
    const std::string path = dir + "/long.dbt";
    ASSERT_GT(path.size(), c.length);
    WriteDates(path, 3, 1);
    const std::string cut = path.substr(0, 254);
    WriteDates(cut, 7, 1);  // the decoy
    std::vector<std::string> args = {"--no-check-keys", dir};
    if (c.vendor) args.insert(args.begin(), {"--engine-library", TEST_LIBRARY});
    const Result r = RunBtrcheck(args);
    EXPECT_NE(r.out.find("Обрабатываю файл : " + path + "\n"), std::string::npos) << r.out;
    if (c.vendor) {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.out.find("! Ошибка : не смог открыть файл.  Код ошибки 11 "), std::string::npos)
          << r.out;
    } else {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_NE(r.out.find("Записей 3. Индексов 1\n"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("Прочитал удачно 3 записей"), std::string::npos) << r.out;
    }
  }
}

TEST(Results, ControlBytesAreShownOnATerminalOnly) {
  struct Case {
    std::string in, shown;
  } cases[] = {
      {"plain text", "plain text"},
      {"tab\there", "tab\\x09here"},
      {"\x1B[2Jcleared", "\\x1B[2Jcleared"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7F", "del\\x7F"},
      {"\x98 and \xC0\xE1\xE2", "\\x98 and \xC0\xE1\xE2"},  // 1251 letters stay
  };
  for (const Case& c : cases) EXPECT_EQ(cli::VisibleControls(c.in), c.shown) << c.shown;
}

// Typed at a terminal, the owner name is asked for and not echoed, and it reaches the engine.
TEST(Results, OwnerNameTypedAtATerminalIsNotEchoed) {
  TempDir dir;
  dir.AddFile("owned.dbt", 10);
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string terminal = ptsname(master);
  TempDir io;
  const std::string out = io.path() + "/out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, terminal.c_str(), O_RDWR, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, terminal.c_str(), O_RDWR, 0);
  const pid_t pid = clitest::SpawnBtrcheck(
      {"--owner-file", "-", "--engine-library", TEST_LIBRARY, dir.path()}, actions);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_GT(pid, 0);

  // Everything the terminal shows: the prompt, and what it echoes once the name is typed.
  std::string shown;
  const auto read_for = [&](int milliseconds) {
    pollfd p{master, POLLIN, 0};
    char buffer[256];
    while (poll(&p, 1, milliseconds) > 0) {
      const ssize_t got = read(master, buffer, sizeof buffer);
      if (got <= 0) break;
      shown.append(buffer, static_cast<std::size_t>(got));
    }
  };
  for (int i = 0; i < 200 && shown.find("Owner name: ") == std::string::npos; ++i) read_for(50);
  const std::string typed = "secret owner\n";
  ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  read_for(100);
  close(master);
  EXPECT_NE(shown.find("Owner name: "), std::string::npos) << shown;
  EXPECT_EQ(shown.find("secret"), std::string::npos) << shown;
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
  EXPECT_NE(clitest::ReadAll(out).find("owned.dbt\nОткрыл"), std::string::npos);
}

}  // namespace
