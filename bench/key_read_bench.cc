// Benchmark: one pass by key 0 over a large 6.x file through the record reader, the building
// of the key order included, timed against `cat FILE > /dev/null` in the same run.
//
//   key_read_bench [FILE]   (default /tmp/btrcheck-bench-500mb.dat)
//
// When FILE is missing or has no key, a 500 MB file (page size 4096, records of 400 bytes, an
// 8-byte integer key at offset 0 rising with the physical order) is written to
// /tmp/btrcheck-key-bench-500mb.dat and used instead. Goal: the pass takes at most 4 times the
// cat. Prints both times, the ratio, the peak resident memory and the memory the key order
// keeps per record.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>

#include "btrfile/key_spec.h"
#include "btrfile/open_file.h"
#include "btrieve/mybti.h"
#include "tests/support/btr_writer.h"

namespace {

constexpr const char* kSharedFile = "/tmp/btrcheck-bench-500mb.dat";
constexpr const char* kOwnFile = "/tmp/btrcheck-key-bench-500mb.dat";
constexpr uint64_t kTargetBytes = 500ull * 1024 * 1024;
constexpr uint16_t kRecordLength = 400;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Resident memory now, from /proc/self/statm, in bytes.
uint64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

uint64_t PeakResidentBytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<uint64_t>(usage.ru_maxrss) * 1024;
}

bool HasKey(const std::string& path) {
  std::unique_ptr<btrfile::OpenFile> file;
  return std::filesystem::exists(path) && btrfile::OpenFile::Open(path, file) == 0 &&
         !file->layout().keys.empty() && file->layout().is_6x();
}

bool WriteOwnFile(const std::string& path) {
  btrtest::FileSpec spec;
  spec.format = btrtest::Format::k60;
  spec.page_size = 4096;
  spec.record_length = kRecordLength;
  btrtest::SegmentSpec key;
  key.offset = 0;
  key.length = 8;
  key.type = btrfile::kTypeInteger;
  key.flags = btrfile::kKeyExtendedType;
  spec.keys = {{{key}}};
  const uint64_t slots_per_page = (4096 - 6) / (2 + kRecordLength);
  const uint64_t records = kTargetBytes / 4096 * slots_per_page;
  std::string error;
  const bool ok = btrtest::WriteBtrieveFile(
      path, spec,
      [&](uint64_t index, std::vector<uint8_t>& record) {
        if (index >= records) return false;
        record.assign(kRecordLength, static_cast<uint8_t>(index));
        const int64_t value = static_cast<int64_t>(index) - static_cast<int64_t>(records / 2);
        std::memcpy(record.data(), &value, sizeof value);
        return true;
      },
      nullptr, &error);
  if (!ok) std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), error.c_str());
  return ok;
}

double CatSeconds(const std::string& path) {
  const std::string command = "cat '" + path + "' > /dev/null";
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "cat failed\n");
  return Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = argc > 1 ? argv[1] : kSharedFile;
  if (!HasKey(path)) {
    std::printf("%s is missing or has no key; using %s\n", path.c_str(), kOwnFile);
    path = kOwnFile;
    if (!HasKey(path) && !WriteOwnFile(path)) return 1;
  }
  const uint64_t file_size = std::filesystem::file_size(path);

  CatSeconds(path);  // warm-up: both runs read from the page cache
  const double cat = CatSeconds(path);

  btr::TMyBTI reader;
  reader.FileName = path;
  reader.OpenMode = -2;
  reader.Open();
  const int32_t count = reader.RecordCount();
  reader.Reset();
  reader.SelectKey(0);
  const uint64_t before_order = ResidentBytes();
  const auto start = std::chrono::steady_clock::now();
  if (!reader.ReadNext()) {
    std::fprintf(stderr, "no first record, status %d\n", reader.Status);
    return 1;
  }
  const double first = Seconds(start);
  const uint64_t after_order = ResidentBytes();
  int64_t read = 1;
  while (reader.ReadNext()) ++read;
  const double pass = Seconds(start);
  reader.Close();

  // What the order building cannot go below: one physical scan of the records.
  double scan = 0;
  {
    std::unique_ptr<btrfile::OpenFile> file;
    if (btrfile::OpenFile::Open(path, file) == 0) {
      const auto scan_start = std::chrono::steady_clock::now();
      file->ForEachRecord([](btrfile::RecordAddress, std::span<const uint8_t>) { return true; });
      scan = Seconds(scan_start);
    }
  }

  std::printf("file                %s (%.1f MB, %d records)\n", path.c_str(), file_size / 1e6,
              count);
  std::printf("cat                 %.3f s\n", cat);
  std::printf("pass by key 0       %.3f s (first record, order built: %.3f s), %lld records\n",
              pass, first, static_cast<long long>(read));
  std::printf("read back by key    %.3f s (the pass without the order building)\n", pass - first);
  std::printf("bare physical scan  %.3f s (the least an order build costs)\n", scan);
  std::printf("ratio               %.2f (goal at most 4)\n", pass / cat);
  std::printf("peak resident       %.1f MB\n", PeakResidentBytes() / 1e6);
  std::printf("order kept          %.1f bytes per record\n",
              count > 0 ? static_cast<double>(after_order - before_order) / count : 0.0);
  return read == count ? 0 : 1;
}
