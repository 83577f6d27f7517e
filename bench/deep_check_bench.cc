// The structure check over the benchmark file with index pages (a 6.x file of 1.3 million
// records of 400 bytes, two keys: key 0 rising with the physical order, key 1 unrelated to it),
// btrcheck in a process of its own each time, page cache warm, rounds interleaved, medians:
//   - --order physical --deep against --order physical (goal: at most 2.5 times) and against
//     --order all (goal: at most a quarter);
//   - --order physical --deep confined to one CPU against unconfined (goal: at most 1.3 times);
//   - peak resident memory of each (goal: under 64 MiB);
//   - how soon SIGINT ends the structure check (--no-scan --deep; goal: 0.1 s).
// Peak memory is a child's own only when this process is small: a child spawned by vfork counts
// its parent's pages until it runs btrcheck. Run it again after the file was written.
//
//   deep_check_bench [DIRECTORY [ROUNDS]]   (default /tmp/btrcheck-deep-bench, 3 rounds; the
//                                            file is written there once)
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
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
#include <thread>
#include <vector>

#include "btrfile/key_spec.h"
#include "btrfile/open_file.h"
#include "tests/support/btr_writer.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kRecords = 1300000;
constexpr uint16_t kRecordLength = 400;
const char* const kFileName = "deep-400.dbt";

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool MakeRecord(uint64_t i, std::vector<uint8_t>& r) {
  if (i >= kRecords) return false;
  r.assign(kRecordLength, static_cast<uint8_t>('a' + i % 26));
  const int64_t rising = static_cast<int64_t>(i);
  const uint32_t unrelated = static_cast<uint32_t>(i * 2654435761u);
  std::memcpy(&r[0], &rising, sizeof rising);
  std::memcpy(&r[8], &unrelated, sizeof unrelated);
  return true;
}

bool EnsureFile(const std::string& path) {
  std::unique_ptr<btrfile::OpenFile> file;
  if (std::filesystem::exists(path) && btrfile::OpenFile::Open(path, file) == 0 &&
      file->layout().record_count == kRecords)
    return true;
  std::printf("writing %s ...\n", path.c_str());
  btrtest::FileSpec spec;
  spec.format = btrtest::Format::k60;
  spec.page_size = 4096;
  spec.record_length = kRecordLength;
  const auto key = [](uint16_t offset, uint16_t length, uint8_t type) {
    btrtest::SegmentSpec s;
    s.offset = offset, s.length = length, s.flags = btrfile::kKeyExtendedType, s.type = type;
    return btrtest::KeySpec{{s}};
  };
  spec.keys = {key(0, 8, btrfile::kTypeInteger), key(8, 4, btrfile::kTypeUnsignedBinary)};
  std::string error;
  if (!btrtest::WriteBtrieveFile(path, spec, MakeRecord, nullptr, &error)) {
    std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), error.c_str());
    return false;
  }
  return true;
}

struct Run {
  double seconds = 0;
  double peak_mb = 0;
  int status = -1;
};

// btrcheck with `args`, on CPU `cpu` alone when it is not negative; SIGINT after `stop_after`
// seconds when it is positive (then `seconds` is the time from the signal to the exit).
Run Check(const std::string& btrcheck, std::vector<std::string> args, int cpu = -1,
          double stop_after = 0) {
  Run run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  args.insert(args.begin(), btrcheck);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, btrcheck.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return run;
  if (cpu >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(pid, sizeof set, &set);
  }
  Clock::time_point signalled = start;
  if (stop_after > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(stop_after));
    signalled = Clock::now();
    ::kill(pid, SIGINT);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  run.seconds = Since(stop_after > 0 ? signalled : start);
  run.peak_mb = usage.ru_maxrss / 1024.0;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The run of the median time, with the highest peak of all.
Run Median(std::vector<Run> runs) {
  double peak = 0;
  for (const Run& r : runs) peak = std::max(peak, r.peak_mb);
  std::sort(runs.begin(), runs.end(),
            [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
  Run median = runs[runs.size() / 2];
  median.peak_mb = peak;
  return median;
}

const char* Verdict(bool met) {
  return met ? "met" : "MISSED";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "/tmp/btrcheck-deep-bench";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/" + kFileName;
  if (!EnsureFile(path)) return 1;
  if (std::getenv("DEEP_BENCH_WRITTEN") == nullptr) {
    // Measured in a fresh process of its own, small from the start (see above).
    setenv("DEEP_BENCH_WRITTEN", "1", 1);
    execv("/proc/self/exe", argv);
  }
  const std::string btrcheck =
      (std::filesystem::path(argv[0]).parent_path().parent_path() / "btrcheck").string();
  const std::vector<std::string> base = {"--mask", kFileName, dir};
  const auto with = [&](std::vector<std::string> first) {
    first.insert(first.end(), base.begin(), base.end());
    return first;
  };
  // The CPU this process may use last: confined runs go there.
  cpu_set_t allowed;
  sched_getaffinity(0, sizeof allowed, &allowed);
  int cpu = 0;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cpu = c;
  std::printf("file %s, %llu bytes; %d rounds; confined runs on CPU %d of %ld online\n",
              path.c_str(), (unsigned long long)std::filesystem::file_size(path), rounds, cpu,
              sysconf(_SC_NPROCESSORS_ONLN));
  Check(btrcheck, with({"--order", "physical"}));  // the page cache warm
  std::vector<Run> physical, deep, all, deep_one, physical_one, stop;
  for (int r = 0; r < rounds; ++r) {
    physical.push_back(Check(btrcheck, with({"--order", "physical"})));
    deep.push_back(Check(btrcheck, with({"--order", "physical", "--deep"})));
    all.push_back(Check(btrcheck, with({"--order", "all"})));
    physical_one.push_back(Check(btrcheck, with({"--order", "physical"}), cpu));
    deep_one.push_back(Check(btrcheck, with({"--order", "physical", "--deep"}), cpu));
    // Early in the structure check, which takes a few tenths of a second alone.
    stop.push_back(Check(btrcheck, with({"--no-scan", "--deep"}), -1, 0.08));
  }
  const Run p = Median(physical), d = Median(deep), a = Median(all), p1 = Median(physical_one),
            d1 = Median(deep_one), s = Median(stop);
  const auto row = [](const char* name, const Run& run) {
    std::printf("  %-40s %8.3f s  peak %6.1f MiB  exit %d\n", name, run.seconds, run.peak_mb,
                run.status);
  };
  row("--order physical", p);
  row("--order physical --deep", d);
  row("--order all", a);
  row("--order physical, one CPU", p1);
  row("--order physical --deep, one CPU", d1);
  row("SIGINT during --no-scan --deep (to exit)", s);
  std::printf("deep / physical         %5.2f (goal <= 2.5): %s\n", d.seconds / p.seconds,
              Verdict(d.seconds <= 2.5 * p.seconds));
  std::printf("deep / all              %5.2f (goal <= 0.25): %s\n", d.seconds / a.seconds,
              Verdict(d.seconds <= 0.25 * a.seconds));
  std::printf("deep one CPU / deep     %5.2f (goal <= 1.3): %s\n", d1.seconds / d.seconds,
              Verdict(d1.seconds <= 1.3 * d.seconds));
  std::printf("peak resident memory    %5.1f MiB (goal < 64): %s\n",
              std::max(d.peak_mb, d1.peak_mb), Verdict(std::max(d.peak_mb, d1.peak_mb) < 64));
  std::printf("stop answered in        %5.3f s (goal <= 0.1): %s%s\n", s.seconds,
              Verdict(s.seconds <= 0.1), s.status == 130 ? "" : " (ended before the signal)");
  const bool clean = p.status == 0 && d.status == 0 && a.status == 0;
  if (!clean) std::printf("a check did not exit 0: the file is not sound to it\n");
  return clean ? 0 : 1;
}
