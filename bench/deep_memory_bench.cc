// The resident memory of `btrcheck --order physical --deep` over a file of millions of pages:
// each program named runs over the file in a process of its own, rounds interleaved, page cache
// warm, and shows its time, its peak resident size (the kernel's figure: the program's own
// memory and the file's pages it has mapped in), and the peaks of those two parts apart
// (sampled from /proc every few milliseconds: the program's own memory, "anon", is what grows
// with the tables of the check; the mapped pages, "file", are the page cache's and taken back
// whenever the system needs them).
//
//   deep_memory_bench FILE [MILLIONS_OF_DATA_PAGES [ROUNDS [PROGRAM...]]]
//     FILE      the data file; when absent, a 6.x file of fixed-length records is written there,
//               one record to each page of 512 bytes and MILLIONS_OF_DATA_PAGES millions of
//               data pages (default 8: near the 4 GiB that the file's page numbers reach)
//     PROGRAM   the btrcheck programs to compare (default: the one of this build)
//   Further arguments for every run may be given in DEEP_MEMORY_ARGS (split at spaces).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_files.h"
#include "tests/support/btr_writer.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

bool Write(const std::string& path, uint64_t data_pages) {
  btrtest::FileSpec spec;
  spec.format = btrtest::Format::k60;
  spec.page_size = 512;
  spec.record_length = 500;  // with its usage count, one slot fills a page
  btrtest::SegmentSpec key;
  key.offset = 0, key.length = 4, key.flags = 0x0100, key.type = 1;
  spec.keys = {{{key}}};
  return bench::WriteNumberedRecords(path, spec, data_pages, 500);
}

// kB of a "Name:   N kB" line of /proc/PID/status, or -1.
long StatusField(pid_t pid, const char* name) {
  const std::string where = "/proc/" + std::to_string(pid) + "/status";
  std::FILE* f = std::fopen(where.c_str(), "r");
  if (f == nullptr) return -1;
  char line[256];
  long value = -1;
  const std::size_t n = std::strlen(name);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, name, n) == 0 && line[n] == ':') value = std::atol(line + n + 1);
  std::fclose(f);
  return value;
}

struct Result {
  double seconds = 0, peak = 0, anon = 0, file = 0;
  int status = -1;
};

bool Run(const std::string& program, const std::vector<std::string>& args, Result& out) {
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const Clock::time_point start = Clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  long anon = 0, file = 0;
  int status = 0;
  rusage usage{};
  for (;;) {
    const pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (done < 0) return false;
    anon = std::max(anon, StatusField(pid, "RssAnon"));
    file = std::max(file, StatusField(pid, "RssFile"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  out.peak = static_cast<double>(usage.ru_maxrss) / 1024;
  out.anon = static_cast<double>(anon) / 1024, out.file = static_cast<double>(file) / 1024;
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return true;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [MILLIONS_OF_DATA_PAGES [ROUNDS [PROGRAM...]]]\n",
                 argv[0]);
    return 2;
  }
  const std::filesystem::path path = argv[1];
  const uint64_t millions = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 8;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  std::vector<std::string> programs;
  for (int i = 4; i < argc; ++i) programs.push_back(argv[i]);
  if (programs.empty()) programs.push_back(BTRCHECK_PROGRAM);
  if (!std::filesystem::exists(path)) {
    std::printf("writing %s ...\n", path.c_str());
    std::fflush(stdout);
    const Clock::time_point start = Clock::now();
    if (!Write(path.string(), millions * 1000000)) return 1;
    // A program spawned now would start with this process's peak, the writer's.
    std::printf("written in %.1f s; run again to measure\n",
                std::chrono::duration<double>(Clock::now() - start).count());
    return 0;
  }
  std::printf("%s: %.1f MiB\n", path.c_str(),
              static_cast<double>(std::filesystem::file_size(path)) / (1 << 20));
  std::vector<std::string> args = {"--order", "physical", "--deep"};
  if (const char* extra = std::getenv("DEEP_MEMORY_ARGS")) {
    std::istringstream words(extra);
    for (std::string w; words >> w;) args.push_back(w);
  }
  args.insert(args.end(), {"--mask", path.filename().string(), path.parent_path().string()});
  std::vector<std::vector<Result>> results(programs.size());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t p = 0; p < programs.size(); ++p) {
      Result r;
      if (!Run(programs[p], args, r)) {
        std::perror(programs[p].c_str());
        return 1;
      }
      results[p].push_back(r);
    }
  }
  for (std::size_t p = 0; p < programs.size(); ++p) {
    std::vector<double> s, peak, anon, file;
    for (const Result& r : results[p])
      s.push_back(r.seconds), peak.push_back(r.peak), anon.push_back(r.anon),
          file.push_back(r.file);
    std::printf("%s: %.2f s, peak %.1f MiB (anon %.1f, file %.1f), exit %d\n", programs[p].c_str(),
                Median(s), Median(peak), Median(anon), Median(file), results[p].back().status);
  }
  return 0;
}
