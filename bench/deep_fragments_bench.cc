// The fragment check of the structure check over a variable-length file of millions of pages:
// the check of the file with the bit map of fragments in one range (as much memory as the file
// needs) against the default budget (32 MiB, so several ranges, each a pass over the records'
// chains), each in a process of its own, page cache warm, rounds interleaved, medians, with the
// peak resident memory of each and the number of ranges. Records of 16 bytes with a variable
// part of 3200 bytes, chains of seven fragments over pages of 512 bytes. With
// DEEP_FRAGMENTS_NO_MAP set the file is read without its mapping, whose pages would count in
// the peak (6.x reads its variable pages through it), so that the peak is the program's own.
//
//   deep_fragments_bench DIRECTORY [MILLIONS_OF_PAGES [5|6 [ROUNDS]]]   (defaults 2, 5, 3; the
//                                                                        file is written once)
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
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_files.h"
#include "btrfile/open_file.h"
#include "deepcheck/deep_check.h"
#include "platform/mapped_file.h"
#include "tests/support/btr_writer.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kPageSize = 512;
constexpr std::size_t kVariable = 3200;

bool Write(const std::string& path, uint64_t pages, bool six) {
  btrtest::FileSpec spec;
  spec.format = six ? btrtest::Format::k60 : btrtest::Format::k5x;
  spec.page_size = kPageSize;
  spec.record_length = 16;
  spec.variable = true;
  btrtest::SegmentSpec key;
  key.offset = 0, key.length = 4, key.flags = 0x0100, key.type = 1;
  spec.keys = {{{key}}};
  // About seven variable pages a record, and a data page for every 25 records.
  const uint64_t records = pages / 7;
  return bench::WriteNumberedRecords(path, spec, records, 16 + kVariable);
}

// In the child: checks the file and prints seconds, findings, peak resident MiB.
int RunOne(const char* path, uint64_t fragment_bytes) {
  // Without the mapping the file's pages are read with pread: the peak is the program's own.
  if (std::getenv("DEEP_FRAGMENTS_NO_MAP") != nullptr) plat::AllowFileMapping(false);
  std::unique_ptr<btrfile::OpenFile> file;
  if (btrfile::OpenFile::Open(path, file) != 0) return 2;
  uint64_t findings = 0;
  deepcheck::Hooks hooks;
  hooks.stopped = [] { return false; };
  hooks.found = [&](const deepcheck::Finding&) { ++findings; };
  hooks.fragment_bytes = fragment_bytes;
  const Clock::time_point start = Clock::now();
  deepcheck::CheckFile(*file, hooks);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%.3f %llu %.1f\n", seconds, static_cast<unsigned long long>(findings),
              static_cast<double>(usage.ru_maxrss) / 1024);
  // Of what is resident at the end, the program's own and the file's mapped pages.
  if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, status))
      if (std::strncmp(line, "RssAnon", 7) == 0 || std::strncmp(line, "RssFile", 7) == 0)
        std::fprintf(stderr, "%s", line);
    std::fclose(status);
  }
  return 0;
}

struct Result {
  double seconds = 0, mib = 0;
  unsigned long long findings = 0;
};

bool Spawn(const std::string& self, const std::string& path, uint64_t fragment_bytes, Result& out) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  const std::string bytes = std::to_string(fragment_bytes);
  std::vector<char*> argv = {const_cast<char*>(self.c_str()), const_cast<char*>("--run"),
                             const_cast<char*>(path.c_str()), const_cast<char*>(bytes.c_str()),
                             nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned != 0) return close(fds[0]), false;
  char text[256] = {};
  const ssize_t n = read(fds[0], text, sizeof text - 1);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return n > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
         std::sscanf(text, "%lf %llu %lf", &out.seconds, &out.findings, &out.mib) == 3;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--run") == 0)
    return RunOne(argv[2], std::strtoull(argv[3], nullptr, 10));
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY [MILLIONS_OF_PAGES [5|6 [ROUNDS]]]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const uint64_t millions = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2;
  const bool six = argc > 3 && std::strcmp(argv[3], "6") == 0;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  std::filesystem::create_directories(dir);
  const std::string path =
      (dir / ("var-" + std::string(six ? "6" : "5") + "-" + std::to_string(millions) + "M.dbt"))
          .string();
  if (!std::filesystem::exists(path)) {
    const Clock::time_point start = Clock::now();
    if (!Write(path, millions * 1000000, six)) return 1;
    std::printf("wrote %s in %.1f s\n", path.c_str(),
                std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::unique_ptr<btrfile::OpenFile> file;
  if (btrfile::OpenFile::Open(path, file) != 0) return 1;
  const uint64_t pages = std::filesystem::file_size(path) / kPageSize;
  const uint64_t need = (pages * 256 + 7) / 8;  // bytes of a bit map of the whole file
  const uint64_t budget = uint64_t{32} << 20;
  std::printf("%s: %llu pages, %llu records; fragment map %.1f MiB: %llu range(s) of 32 MiB\n",
              path.c_str(), static_cast<unsigned long long>(pages),
              static_cast<unsigned long long>(file->layout().record_count),
              static_cast<double>(need) / (1 << 20),
              static_cast<unsigned long long>((need + budget - 1) / budget));
  file.reset();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<double> one_s, one_mib, many_s, many_mib;
  unsigned long long findings = 0;
  for (int round = 0; round < rounds; ++round) {
    Result one, many;
    if (!Spawn(self, path, need + 1024, one) || !Spawn(self, path, budget, many)) return 1;
    one_s.push_back(one.seconds), one_mib.push_back(one.mib);
    many_s.push_back(many.seconds), many_mib.push_back(many.mib);
    findings += one.findings + many.findings;
  }
  std::printf("one range:        %.3f s, peak %.1f MiB\n", Median(one_s), Median(one_mib));
  std::printf("ranges of 32 MiB: %.3f s, peak %.1f MiB\n", Median(many_s), Median(many_mib));
  std::printf("findings (must be 0): %llu\n", findings);
  return findings == 0 ? 0 : 1;
}
