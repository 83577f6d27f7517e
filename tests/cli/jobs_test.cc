// btrcheck --jobs: the protocol, the saved protocol and error list and the exit status of
// several workers against those of one, over the real samples and written directories; output
// held for later files stays within its bound; a stop during a parallel run.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli/date_file.h"
#include "tests/cli/lost_entries_file.h"
#include "tests/cli/run_program.h"
#include "tests/support/damage.h"

namespace {

using clitest::ReadAll;
using clitest::Result;
using clitest::RunBtrcheck;
using enginetest::TempDir;

// The sanitizer build runs about ten times slower: its long files are that much shorter.
constexpr int kSlower = btrdamage::kAddressSanitizer ? 10 : 1;

struct Outputs {
  Result run;
  std::string save, errors, json;
};

// The JSON report without the times of the run, which no two runs share.
std::string WithoutTimes(const std::string& json) {
  static const std::regex times(R"re("(started|ended)":"[^"]*"|"duration_seconds":[0-9.e+-]+)re");
  return std::regex_replace(json, times, "");
}

Outputs RunSaving(std::vector<std::string> args, const std::string& jobs) {
  TempDir out;
  const std::string save = out.path() + "/protocol.txt", errors = out.path() + "/errors.txt",
                    json = out.path() + "/report.json";
  args.insert(args.begin(), {"--jobs", jobs, "--save", save, "--errors", errors, "--json", json});
  Outputs o{RunBtrcheck(args), ReadAll(save), ReadAll(errors), WithoutTimes(ReadAll(json))};
  return o;
}

// Every output of `args` with several workers is that of one worker.
void ExpectSameAsOneWorker(const std::vector<std::string>& args) {
  const Outputs one = RunSaving(args, "1");
  std::string joined;
  for (const std::string& a : args) joined += a + " ";
  for (const char* jobs : {"2", "8", "0"}) {
    SCOPED_TRACE(joined + "--jobs " + jobs);
    const Outputs many = RunSaving(args, jobs);
    EXPECT_EQ(many.run.status, one.run.status);
    EXPECT_EQ(many.run.out, one.run.out);
    EXPECT_EQ(many.run.err, one.run.err);
    EXPECT_EQ(many.save, one.save);
    EXPECT_EQ(many.errors, one.errors);
    EXPECT_EQ(many.json, one.json);
  }
}

const std::vector<std::vector<std::string>> kSettings = {
    {"--order", "physical"},
    {"--order", "physical", "--reverse"},
    {"--order", "key0"},
    {"--order", "key0", "--reverse"},
    {"--order", "all"},
    {"--order", "all", "--reverse"},
    {"--order", "all", "--no-scan"},
    {"--order", "all", "--deep"},
    {"--order", "key0", "--deep"},
};

TEST(Jobs, RealSamplesGiveTheOutputsOfOneWorker) {
  const std::string dir = BTRCHECK_SAMPLES_DIR;
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no sample files at " << dir;
  for (std::vector<std::string> args : kSettings) {
    args.insert(args.end(), {"--mask", "*.DAT", dir});
    ExpectSameAsOneWorker(args);
  }
}

// Errors in several files, files that cannot be opened (no Btrieve file, an empty one, one that
// is gone when its turn comes), files with structure findings, and sound files between them.
TEST(Jobs, WrittenFilesWithErrorsAndOpenFailuresGiveTheOutputsOfOneWorker) {
  TempDir dir;
  clitest::WriteDates(dir.path() + "/a_bad.dbt", 300, 0);
  clitest::WriteDates(dir.path() + "/b_sound.dbt", 2000, 3);
  dir.AddFile("c_not_btrieve.dbt", 5000);
  dir.AddFile("d_empty.dbt", 0);
  ASSERT_EQ(::symlink((dir.path() + "/nowhere").c_str(), (dir.path() + "/e_gone.dbt").c_str()), 0);
  clitest::WriteDates(dir.path() + "/f_bad.dbt", 1000, 0);
  for (int i = 0; i < 12; ++i)
    clitest::WriteDates(dir.path() + "/g" + std::to_string(i) + ".dbt", 500 + 100 * i, 7);
  clitest::WriteLostEntries(dir.path() + "/h_lost1.dbt", 1);
  clitest::WriteLostEntries(dir.path() + "/i_lost2.dbt", 2);
  for (std::vector<std::string> args : kSettings) {
    args.push_back(dir.path());
    ExpectSameAsOneWorker(args);
  }
}

// The high-water mark of resident memory of process `pid` in KiB, -1 once it cannot be read.
long HighWaterKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

// Runs btrcheck and returns its peak resident memory in KiB, with its standard output. Taken
// from /proc while it runs: the usage that wait4 reports of a spawned child can include the
// parent's memory from before the new program started.
long PeakMemoryKiB(const std::vector<std::string>& args, std::string& out) {
  TempDir io;
  const std::string out_path = io.path() + "/out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const pid_t pid = clitest::SpawnBtrcheck(args, actions);
  posix_spawn_file_actions_destroy(&actions);
  if (pid < 0) return -1;
  long peak = -1;
  int wstatus = 0;
  while (waitpid(pid, &wstatus, WNOHANG) == 0) {
    peak = std::max(peak, HighWaterKiB(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  out = ReadAll(out_path);
  return peak;
}

// The findings of a file behind a long clean one wait for it, within their bound: the workers
// ahead wait instead of keeping every line.
TEST(Jobs, FindingsBehindALongCleanFileAreHeldWithinTheirBound) {
  TempDir dir;
  clitest::WriteDates(dir.path() + "/a_long.dbt", 6000000 / kSlower, 3);
  // 400 000 findings: a protocol line and an error line each, far more than the bound.
  clitest::WriteDates(dir.path() + "/b_findings.dbt", 400000 / kSlower, 0);
  std::string one, many;
  PeakMemoryKiB({"--jobs", "1", dir.path()}, one);
  const long peak = PeakMemoryKiB({"--jobs", "2", dir.path()}, many);
  EXPECT_EQ(many, one);
  EXPECT_NE(one.find("Логических ошибок : " + std::to_string(400000 / kSlower) + "\n"),
            std::string::npos);
  // 64 MiB and 16 MiB per worker; the sanitizer's own memory is beyond any such bound.
  if (!btrdamage::kAddressSanitizer) {
    EXPECT_LT(peak, (64 + 2 * 16) * 1024) << "KiB";
  }
}

// A stop while several files are in work: the files shown are the first of the list, in order,
// each whole up to the one that was stopped; the summary follows, both files are saved.
TEST(Jobs, AStopDuringAParallelRunShowsWholeFilesInOrderThenTheSummary) {
  TempDir dir, out;
  constexpr int kFiles = 10;
  for (int i = 0; i < kFiles; ++i)
    clitest::WriteDates(dir.path() + "/f" + std::to_string(i) + ".dbt",
                        (i == 0 ? 1000 : 1500000) / kSlower, i == 0 ? 0 : 5);
  const std::string save = out.path() + "/protocol.txt", errors = out.path() + "/errors.txt";
  const Result r = RunBtrcheck(
      {"--jobs", "4", "--order", "all", "--save", save, "--errors", errors, dir.path()}, "",
      [&](pid_t pid, const std::string& out_path) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (ReadAll(out_path).find("f1.dbt") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        kill(pid, SIGINT);
      });
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_EQ(r.err, "btrcheck: stopped\n");
  // The files shown: f0, f1, ... with none left out, and not all of them.
  const std::string file_line = "Обрабатываю файл : " + dir.path() + "/f";
  int shown = 0;
  for (std::size_t at = 0; (at = r.out.find(file_line, at)) != std::string::npos; ++shown) {
    at += file_line.size();
    EXPECT_EQ(r.out.substr(at, std::to_string(shown).size() + 5), std::to_string(shown) + ".dbt\n");
  }
  EXPECT_GE(shown, 2);
  EXPECT_LT(shown, kFiles) << "the run ended before the stop";
  // Each file shown but the last read both its passes to the end.
  std::size_t whole = 0;
  for (std::size_t at = 0; (at = r.out.find("Прочитал удачно ", at)) != std::string::npos; ++at)
    ++whole;
  EXPECT_GE(whole, 2u * (static_cast<std::size_t>(shown) - 1)) << r.out;
  const std::string findings = std::to_string(1000 / kSlower);
  EXPECT_NE(r.out.find("Логических ошибок : " + findings + "\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\nФайлы с ошибками :\n  f0.dbt\n")) << r.out;
  // The saved protocol is the one printed, and the error list holds f0's findings.
  std::string printed = r.out, saved = plat::Cp1251ToUtf8(ReadAll(save));
  std::string expected;
  for (const char c : printed) expected += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(saved, expected);
  const std::string error_list = ReadAll(errors);
  // f0's findings and the line that says where the run was stopped, which the protocol holds
  // before its summary: in the last file shown, or before the file after it.
  EXPECT_EQ(std::count(error_list.begin(), error_list.end(), '\n'), 1000 / kSlower + 1);
  const std::string stopped_in = "! Проверка остановлена в файле : " + dir.path() + "/f" +
                                 std::to_string(shown - 1) + ".dbt\n\nОбработка завершена";
  const std::string stopped_before = "! Проверка остановлена перед файлом : " + dir.path() + "/f" +
                                     std::to_string(shown) + ".dbt\n\nОбработка завершена";
  EXPECT_TRUE(r.out.find(stopped_in) != std::string::npos ||
              r.out.find(stopped_before) != std::string::npos)
      << r.out;
}

}  // namespace
