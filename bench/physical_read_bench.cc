// Physical reading speed against cat: writes (unless present) a 6.x file of at least 500 MB,
// then times `cat FILE > /dev/null` and a physical pass through the record reader, and prints
// both times, their ratio and the peak resident memory.
//
// It also times two floors that involve no engine at all, so that the ratio can be read against
// what the machine allows: the file read with pread in the engine's 128 KiB pieces, and the
// same with every 400-byte record copied three times, as a read through the record reader copies
// it (page to the retrieval buffer, to the data buffer, to the record buffer).
//
// Usage: physical_read_bench [FILE] [RUNS]. With RUNS > 1 each measurement is repeated and the
// fastest run counts: on a busy machine one run says more about the neighbours than about us.
//
// Goals: ratio at most 1.5, peak resident memory under 64 MiB whatever the file size.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "btrieve/engine_api.h"
#include "btrieve/mybti.h"
#include "platform/cp1251.h"
#include "tests/support/btr_writer.h"

namespace {

constexpr uint64_t kTargetBytes = 500ull * 1000 * 1000;
constexpr uint16_t kRecordLength = 400;
constexpr uint16_t kPageSize = 4096;

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

bool EnsureFile(const std::string& path, uint64_t& records) {
  // 10 slots of 402 bytes per 4096-byte page.
  records = kTargetBytes / kPageSize * 10 + 10;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) >= kTargetBytes)
    return true;
  std::printf("writing %s ...\n", path.c_str());
  btrtest::FileSpec spec;
  spec.format = btrtest::Format::k60;
  spec.page_size = kPageSize;
  spec.record_length = kRecordLength;
  spec.keys = {{{{0, 4, 0x0100, 1}}}};
  const uint64_t wanted = records;
  std::string error;
  const bool ok = btrtest::WriteBtrieveFile(
      path, spec,
      [wanted](uint64_t i, std::vector<uint8_t>& record) {
        if (i >= wanted) return false;
        record.assign(kRecordLength, static_cast<uint8_t>(i));
        std::memcpy(record.data(), &i, 4);
        return true;
      },
      nullptr, &error);
  if (!ok) std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), error.c_str());
  return ok;
}

// One physical pass through the record reader; the records read, or -1 when it raises.
int64_t ReaderPass(const std::string& path) {
  int64_t records = 0;
  try {
    btr::TMyBTI reader;
    reader.FileName = plat::Utf8ToCp1251(path);
    reader.OpenMode = -2;  // read-only
    reader.Physical = true;
    reader.Open();
    while (reader.ReadNext()) ++records;
    reader.Close();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "read failed after %lld records: %s\n", static_cast<long long>(records),
                 e.what());
    return -1;
  }
  return records;
}

// The same pass through the engine calls alone, without the access layer above them.
int64_t EnginePass(const std::string& path) {
  int64_t records = 0;
  uint8_t pos[btr::kPosBlockSize] = {};
  uint8_t key[btr::kKeyBufferSize] = {};
  uint8_t client[btr::kClientIdSize] = {};
  const std::string name = plat::Utf8ToCp1251(path);
  std::memcpy(key, name.data(), std::min(name.size(), sizeof key - 1));
  std::vector<uint8_t> buffer(32767);
  uint32_t length = 1;
  char owner[1] = {0};
  if (btr::BTRCALLID(btr::kOpOpen, pos, owner, &length, key, 1, -2, client) != 0) return -1;
  uint16_t op = btr::kOpStepFirst;
  for (;;) {
    length = static_cast<uint32_t>(buffer.size());
    if (btr::BTRCALLID(op, pos, buffer.data(), &length, key, 255, 0, client) != 0) break;
    ++records;
    op = btr::kOpStepNext;
  }
  length = 0;
  btr::BTRCALLID(btr::kOpClose, pos, nullptr, &length, key, 0, 0, client);
  return records;
}

// The floor: the file read in 128 KiB pieces with pread, and each record of every page copied
// `copies` times through record-sized buffers. Returns the records copied, or -1.
int64_t FloorPass(const std::string& path, int copies) {
  constexpr std::size_t kPiece = 128 * 1024;
  constexpr std::size_t kPageHeader = 6, kSlot = kRecordLength + 2;
  constexpr std::size_t kSlotsPerPage = (kPageSize - kPageHeader) / kSlot;
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  std::vector<uint8_t> piece(kPiece);
  std::vector<uint8_t> stage(3 * 32768);
  uint8_t* hop[4] = {nullptr, stage.data(), stage.data() + 32768, stage.data() + 65536};
  int64_t records = 0;
  uint64_t sum = 0;
  for (off_t at = 0;; at += kPiece) {
    const ssize_t got = ::pread(fd, piece.data(), kPiece, at);
    if (got <= 0) break;
    // The first page holds the file's description, not records.
    for (std::size_t page = at == 0 ? kPageSize : 0; page + kPageSize <= std::size_t(got);
         page += kPageSize) {
      for (std::size_t s = 0; s < kSlotsPerPage; ++s) {
        hop[0] = piece.data() + page + kPageHeader + s * kSlot;
        for (int c = 1; c <= copies; ++c) std::memcpy(hop[c], hop[c - 1], kRecordLength);
        sum += hop[copies][kRecordLength - 1];
        ++records;
      }
    }
  }
  ::close(fd);
  // Keeps the copies from being dropped as unused.
  if (sum == UINT64_MAX) std::printf("%llu\n", static_cast<unsigned long long>(sum));
  return records;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : "/tmp/btrcheck-bench-500mb.dat";
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  uint64_t expected = 0;
  if (!EnsureFile(path, expected)) return 1;
  const std::string cat = "cat '" + path + "' > /dev/null";
  if (std::system(cat.c_str()) != 0) return 1;  // warm-up: the file is now in the page cache

  double cat_seconds = 1e9, read_seconds = 1e9, raw_seconds = 1e9;
  double pread_seconds = 1e9, copies_seconds = 1e9;
  int64_t records = 0, raw_records = 0;
  for (int run = 0; run < runs; ++run) {
    auto start = std::chrono::steady_clock::now();
    if (std::system(cat.c_str()) != 0) return 1;
    cat_seconds = std::min(cat_seconds, Seconds(std::chrono::steady_clock::now() - start));

    start = std::chrono::steady_clock::now();
    records = ReaderPass(path);
    if (records < 0) return 1;
    read_seconds = std::min(read_seconds, Seconds(std::chrono::steady_clock::now() - start));

    start = std::chrono::steady_clock::now();
    raw_records = EnginePass(path);
    if (raw_records < 0) return 1;
    raw_seconds = std::min(raw_seconds, Seconds(std::chrono::steady_clock::now() - start));

    start = std::chrono::steady_clock::now();
    if (FloorPass(path, 0) < 0) return 1;
    pread_seconds = std::min(pread_seconds, Seconds(std::chrono::steady_clock::now() - start));

    start = std::chrono::steady_clock::now();
    if (FloorPass(path, 3) < 0) return 1;
    copies_seconds = std::min(copies_seconds, Seconds(std::chrono::steady_clock::now() - start));
  }

  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("file            %s\n", path.c_str());
  if (runs > 1) std::printf("runs            %d (fastest of each)\n", runs);
  std::printf("records read    %lld (written %llu)\n", static_cast<long long>(records),
              static_cast<unsigned long long>(expected));
  std::printf("cat             %.3f s\n", cat_seconds);
  std::printf("physical pass   %.3f s\n", read_seconds);
  std::printf("ratio           %.2f (goal <= 1.5)\n", read_seconds / cat_seconds);
  std::printf("engine calls    %.3f s, ratio %.2f (%lld records)\n", raw_seconds,
              raw_seconds / cat_seconds, static_cast<long long>(raw_records));
  std::printf("floor: pread   %.3f s, ratio %.2f (no engine, no copy)\n", pread_seconds,
              pread_seconds / cat_seconds);
  std::printf("floor: copies  %.3f s, ratio %.2f (pread and three copies a record, no engine)\n",
              copies_seconds, copies_seconds / cat_seconds);
  std::printf("peak resident   %.1f MiB (goal < 64)\n", usage.ru_maxrss / 1024.0);
  return static_cast<uint64_t>(records) == expected &&
                 static_cast<uint64_t>(raw_records) == expected
             ? 0
             : 1;
}
