// The command line's resident memory and time for a run with 1 000 000 findings: a file of
// 1 000 000 records whose DATE key field is wrong in every one, checked by btrcheck with the
// protocol saved (--save) and standard output going to a file. Memory must not grow with the
// findings; the peak resident size (of the program alone) and the time per finding are shown.
//
//   cli_memory_bench [BTRCHECK [DIRECTORY]]
//     BTRCHECK   the program to measure (default: the one of this build)
//     DIRECTORY  where the data file and the outputs go (default /tmp/btrcheck-cli-bench)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/date_file.h"

extern char** environ;

namespace {

constexpr uint64_t kFindings = 1000000;

bool EnsureFile(const std::string& path) {
  if (std::filesystem::exists(path)) return true;
  std::printf("writing %s ...\n", path.c_str());
  std::string error;
  const bool written = btrtest::WriteDateFile(path, kFindings, 0, &error);
  if (!written) std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), error.c_str());
  return written;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 1 ? argv[1] : BTRCHECK_PROGRAM;
  const std::string top = argc > 2 ? argv[2] : "/tmp/btrcheck-cli-bench";
  const std::string data = top + "/data";
  std::filesystem::create_directories(data);
  if (!EnsureFile(data + "/findings.dbt")) return 1;
  const std::string save = top + "/protocol.txt", out = top + "/stdout.txt";

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> args = {program, "--save", save, data};
  std::vector<char*> argv_spawn;
  for (std::string& a : args) argv_spawn.push_back(a.data());
  argv_spawn.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv_spawn.data(), environ) != 0) {
    std::perror(program.c_str());
    return 1;
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 1) {
    std::fprintf(stderr, "%s did not end with status 1 (errors found)\n", program.c_str());
    return 1;
  }
  std::printf("program             %s\n", program.c_str());
  std::printf("findings            %llu\n", static_cast<unsigned long long>(kFindings));
  std::printf("saved protocol      %.1f MB\n", std::filesystem::file_size(save) / 1e6);
  std::printf("peak resident       %.1f MiB (limit 64 MiB)\n", usage.ru_maxrss / 1024.0);
  const auto cpu = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  const double cpu_seconds = cpu(usage.ru_utime) + cpu(usage.ru_stime);
  std::printf("wall time           %.2f s, %.2f us per finding\n", seconds,
              seconds * 1e6 / kFindings);
  // Steadier than the wall time on a machine shared with other work.
  std::printf("CPU time            %.2f s, %.2f us per finding\n", cpu_seconds,
              cpu_seconds * 1e6 / kFindings);
  return usage.ru_maxrss / 1024.0 < 64 ? 0 : 1;
}
