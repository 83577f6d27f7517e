// Reading by key over a 500 MB 6.x file with two keys: key 0 rises with the physical order,
// key 1 holds values unrelated to it. Medians of five rounds, in one run:
//   - cat FILE > /dev/null;
//   - passes through the record reader in physical order, by key 0 (goal: at most 3 times
//     cat) and by key 1 (goal: at most 3 times the physical check);
//   - the floors of the pass by key 1: one pread of the page of each record, in key 1's order,
//     with nothing else, and a copy of each record out of a mapping in that order;
//   - btrcheck --order all against btrcheck --order physical over the file, each in a process
//     of its own (goal: at most 6 times), with their peak resident and peak anonymous memory
//     (RssAnon, sampled every millisecond; goal: under 64 MiB): mapped file pages count in the
//     resident memory, not in the anonymous one.
// With BTRCHECK_BASELINE=PROGRAM, another build of btrcheck is timed beside it the same way.
// Run it under `taskset -c N` to confine every measure to one CPU.
//
//   index_walk_bench [DIRECTORY [5x|var]]   (default /tmp/btrcheck-index-bench; the file is
//                                            written once, and again when its keys name no index
//                                            pages; 5x: a file of the 5.x family instead of 6.0;
//                                            var: a 6.0 file whose records have a variable part
//                                            of 0 to 255 bytes, read by address after each get)
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "btrfile/key_spec.h"
#include "btrfile/open_file.h"
#include "btrfile/physical_order.h"
#include "btrieve/mybti.h"
#include "tests/support/btr_writer.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kPageSize = 4096;
constexpr uint16_t kRecordLength = 400;
constexpr uint64_t kRecords = 1300000;  // about 500 MB in 4096-byte pages
// The file of the run: walk-400.dbt (6.0) or walk-400-5x.dbt.
std::string file_name = "walk-400.dbt";
btrtest::Format format = btrtest::Format::k60;
bool variable = false;

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

uint32_t Unrelated(uint64_t i) {
  return static_cast<uint32_t>(i * 2654435761u);  // odd multiplier: distinct for every record
}

bool MakeRecord(uint64_t i, std::vector<uint8_t>& r) {
  if (i >= kRecords) return false;
  r.assign(kRecordLength, static_cast<uint8_t>('a' + i % 26));
  const int64_t rising = static_cast<int64_t>(i);
  const uint32_t unrelated = Unrelated(i);
  std::memcpy(&r[0], &rising, sizeof rising);
  std::memcpy(&r[8], &unrelated, sizeof unrelated);
  if (variable) r.resize(kRecordLength + i % 256, static_cast<uint8_t>(i));
  return true;
}

// Whether `path` is the benchmark file, with an index page named for each key.
bool Usable(const std::string& path) {
  std::unique_ptr<btrfile::OpenFile> file;
  if (!std::filesystem::exists(path) || btrfile::OpenFile::Open(path, file) != 0) return false;
  const btrfile::FileLayout& layout = file->layout();
  if (layout.record_count != kRecords || layout.keys.size() != 2) return false;
  for (const btrfile::KeyDefinition& key : layout.keys)
    if (key.root[0] == 0xFF && key.root[2] == 0xFF && key.root[3] == 0xFF) return false;
  return true;
}

// Writes the file unless it is there; `written` when it was written now.
bool EnsureFile(const std::string& path, bool& written) {
  written = false;
  if (Usable(path)) return true;
  written = true;
  std::printf("writing %s ...\n", path.c_str());
  btrtest::FileSpec spec;
  spec.format = format;
  spec.page_size = kPageSize;
  spec.record_length = kRecordLength;
  spec.variable = variable;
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
  if (!Usable(path)) std::printf("(the file carries no index pages: its key passes fail)\n");
  return true;
}

double Cat(const std::string& path) {
  const std::string command = "cat '" + path + "' > /dev/null";
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "cat failed\n");
  return Since(start);
}

// Anonymous resident memory of process `pid` ("self" for this one) in MiB, from RssAnon.
double AnonMb(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("RssAnon:", 0) == 0) return std::atof(line.c_str() + 8) / 1024.0;
  return 0;
}

// The peak of this process's anonymous memory while it lives, sampled every millisecond.
class AnonSampler {
 public:
  AnonSampler()
      : thread_([this] {
          while (!done_.load()) {
            const double mb = AnonMb("self");
            if (mb > peak_.load()) peak_.store(mb);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~AnonSampler() {
    done_.store(true);
    thread_.join();
  }
  double peak() const { return peak_.load(); }

 private:
  std::atomic<bool> done_{false};
  std::atomic<double> peak_{0};
  std::thread thread_;
};

// A whole pass by `key` (-1: in physical order) through the record reader: seconds, and the
// records read.
std::pair<double, int64_t> Pass(const std::string& path, int key) {
  btr::TMyBTI reader;
  reader.FileName = path;
  reader.OpenMode = -2;
  reader.Open();
  reader.Reset();
  reader.SelectKey(key < 0 ? 0 : key);
  reader.Physical = key < 0;
  const auto start = Clock::now();
  int64_t read = 0;
  try {
    while (reader.ReadNext()) ++read;
  } catch (...) {
    std::fprintf(stderr, "pass by key %d failed after %lld records\n", key, (long long)read);
  }
  const double seconds = Since(start);
  reader.Close();
  return {seconds, read};
}

using Order = std::vector<std::pair<uint32_t, uint64_t>>;

// Every record's key 1 value and offset, in key 1's order: the offset of its page as its
// address names it, or with `physical` of the record itself in the file. Empty when the file
// cannot be opened.
Order KeyOneOrder(const std::string& path, bool physical) {
  Order order;
  std::unique_ptr<btrfile::OpenFile> file;
  if (btrfile::OpenFile::Open(path, file) != 0) return order;
  order.reserve(kRecords);
  file->ForEachRecord([&](btrfile::RecordAddress address, std::span<const uint8_t> r) {
    uint32_t value = 0;
    std::memcpy(&value, r.data() + 8, sizeof value);
    uint64_t page = address / kPageSize;
    if (physical)
      file->physical_order().MapLogical(static_cast<uint32_t>(page), btrfile::kPageTypeData, page);
    order.emplace_back(value, page * kPageSize + (physical ? address % kPageSize : 0));
    return true;
  });
  std::sort(order.begin(), order.end());
  return order;
}

// One pread of the page of each record, in key 1's order.
double Floor(const std::string& path) {
  const Order order = KeyOneOrder(path, false);
  if (order.empty()) return 0;
  const int fd = ::open(path.c_str(), O_RDONLY);
  std::vector<uint8_t> page(kPageSize);
  const auto start = Clock::now();
  for (const auto& [value, offset] : order)
    if (::pread(fd, page.data(), kPageSize, static_cast<off_t>(offset)) != kPageSize) break;
  const double seconds = Since(start);
  ::close(fd);
  return seconds;
}

// A copy of each record out of a mapping of the file, in key 1's order, the record 8 places on
// fetched into the processor's cache first: what memory costs a pass by key 1 at the least.
double FloorMapped(const std::string& path) {
  const Order order = KeyOneOrder(path, true);
  if (order.empty()) return 0;
  const int fd = ::open(path.c_str(), O_RDONLY);
  const std::size_t size = std::filesystem::file_size(path);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  const auto* base = static_cast<const uint8_t*>(map);
  std::vector<uint8_t> record(kRecordLength);
  const auto start = Clock::now();
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + 8 < order.size())
      for (std::size_t line = 0; line < kRecordLength; line += 64)
        __builtin_prefetch(base + order[i + 8].second + line);
    std::memcpy(record.data(), base + order[i].second, kRecordLength);
  }
  const double seconds = Since(start);
  ::munmap(map, size);
  ::close(fd);
  return seconds;
}

struct Run {
  double seconds = 0;
  double peak_mb = 0;
  double anon_mb = 0;
  int status = -1;
};

// btrcheck over the directory in its own process.
Run Check(const std::string& btrcheck, const std::string& dir, const char* order) {
  Run run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  std::vector<std::string> args = {btrcheck, "--order", order, "--mask", file_name, dir};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, btrcheck.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return run;
  int status = 0;
  rusage usage{};
  const std::string name = std::to_string(pid);
  while (::wait4(pid, &status, WNOHANG, &usage) == 0) {
    run.anon_mb = std::max(run.anon_mb, AnonMb(name));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  run.seconds = Since(start);
  run.peak_mb = usage.ru_maxrss / 1024.0;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The run of the median time, with the highest peaks of all.
Run MedianRun(std::vector<Run> runs) {
  double peak = 0, anon = 0;
  for (const Run& r : runs) peak = std::max(peak, r.peak_mb), anon = std::max(anon, r.anon_mb);
  std::sort(runs.begin(), runs.end(),
            [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
  Run median = runs[runs.size() / 2];
  median.peak_mb = peak;
  median.anon_mb = anon;
  return median;
}

double PeakMb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "/tmp/btrcheck-index-bench";
  if (argc > 2 && std::string(argv[2]) == "5x") {
    format = btrtest::Format::k5x;
    file_name = "walk-400-5x.dbt";
  } else if (argc > 2 && std::string(argv[2]) == "var") {
    variable = true;
    file_name = "walk-400-var.dbt";
  }
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/" + file_name;
  bool written = false;
  if (!EnsureFile(path, written)) return 1;
  const std::string btrcheck =
      (std::filesystem::path(argv[0]).parent_path() / ".." / "btrcheck").string();

  const char* baseline_env = std::getenv("BTRCHECK_BASELINE");
  const std::string baseline = baseline_env != nullptr ? baseline_env : "";

  // Rounds of the measures in turn, so that a slow moment of a shared machine hits them alike;
  // the medians are shown.
  constexpr int kRounds = 5;
  Cat(path);  // warm-up: every run reads from the page cache
  std::vector<double> cats, physical_passes, keys0, keys1, floors;
  std::vector<Run> physicals, alls, base_physicals, base_alls;
  int64_t read0 = 0, read1 = 0, read_physical = 0;
  // The checks first: a child's peak counts the peak this process had when it started the
  // child, which the passes and the floor's list raise.
  for (int round = 0; round < kRounds; ++round) {
    physicals.push_back(Check(btrcheck, dir, "physical"));
    alls.push_back(Check(btrcheck, dir, "all"));
    if (!baseline.empty()) {
      base_physicals.push_back(Check(baseline, dir, "physical"));
      base_alls.push_back(Check(baseline, dir, "all"));
    }
  }
  double passes_peak = 0, passes_anon = 0;
  {
    const AnonSampler sampler;
    for (int round = 0; round < kRounds; ++round) {
      cats.push_back(Cat(path));
      const auto pass = Pass(path, -1);
      const auto pass0 = Pass(path, 0);
      const auto pass1 = Pass(path, 1);
      physical_passes.push_back(pass.first), read_physical = pass.second;
      keys0.push_back(pass0.first), read0 = pass0.second;
      keys1.push_back(pass1.first), read1 = pass1.second;
    }
    passes_peak = PeakMb();  // before the floor's list of the whole order
    passes_anon = sampler.peak();
  }
  std::vector<double> mapped_floors;
  for (int round = 0; round < kRounds; ++round) {
    floors.push_back(Floor(path));
    mapped_floors.push_back(FloorMapped(path));
  }
  const double mapped_floor = Median(mapped_floors);
  const double cat = Median(cats), key0 = Median(keys0), key1 = Median(keys1),
               floor = Median(floors), physical_pass = Median(physical_passes);
  const Run physical = MedianRun(physicals), all = MedianRun(alls);

  std::printf("file                 %s (%.1f MB, %llu records)\n", path.c_str(),
              std::filesystem::file_size(path) / 1e6, (unsigned long long)kRecords);
  std::printf("cat                  %.3f s\n", cat);
  std::printf("pass physical        %.3f s, %lld records\n", physical_pass,
              (long long)read_physical);
  std::printf("pass by key 0        %.3f s, %lld records, %.2f x cat (goal at most 3)\n", key0,
              (long long)read0, key0 / cat);
  std::printf(
      "pass by key 1        %.3f s, %lld records, %.2f x check physical (goal at most 3), "
      "%.2f x pass physical\n",
      key1, (long long)read1, key1 / physical.seconds, key1 / physical_pass);
  std::printf("floor of key 1       %.3f s (a pread of each record's page in key 1's order)\n",
              floor);
  std::printf(
      "mapped floor, key 1  %.3f s (a copy of each record out of a mapping, in that order)\n",
      mapped_floor);
  if (variable)
    std::printf(
        "                     (of the data page only: a record's variable part is on a "
        "page of its own)\n");
  if (written)  // the writer's memory counts in this process's peak
    std::printf("peak resident        (the file was written in this run: run again)\n");
  else
    std::printf("peak of the passes   resident %.1f MB, anonymous %.1f MB (this process)\n",
                passes_peak, passes_anon);
  const auto report = [](const char* name, const Run& physical, const Run& all) {
    std::printf(
        "%s check physical       %.3f s, peak resident %.1f MB, anonymous %.1f MB, exit %d\n", name,
        physical.seconds, physical.peak_mb, physical.anon_mb, physical.status);
    std::printf(
        "%s check --order all    %.3f s, peak resident %.1f MB, anonymous %.1f MB, exit %d, "
        "%.2f x physical (goal at most 6)\n",
        name, all.seconds, all.peak_mb, all.anon_mb, all.status, all.seconds / physical.seconds);
  };
  report("this    ", physical, all);
  if (!baseline.empty()) report("baseline", MedianRun(base_physicals), MedianRun(base_alls));
  return read0 == static_cast<int64_t>(kRecords) && read1 == static_cast<int64_t>(kRecords) ? 0 : 1;
}
