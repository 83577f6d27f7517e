// The fuzzers' data file: one memory file for the process, refilled with each input and opened
// by its /proc/self/fd path, so that no input touches the disk. The engine opens it as it opens
// any regular file.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace btrfuzz {

inline constexpr const char* kFdDirectory = "/proc/self/fd";

// The descriptor of the memory file, made on first use.
inline int ImageFd() {
  static const int fd = [] {
    const int made = ::memfd_create("btrcheck-fuzz-image", MFD_CLOEXEC);
    if (made < 0) {
      std::perror("memfd_create");
      std::abort();
    }
    return made;
  }();
  return fd;
}

// Its name in kFdDirectory, and its whole path.
inline std::string ImageName() {
  return std::to_string(ImageFd());
}
inline std::string ImagePath() {
  return std::string(kFdDirectory) + "/" + ImageName();
}

// Makes the memory file hold exactly `size` bytes of `data`; a failure ends the fuzzer, as no
// input could be tried without it.
inline void SetImage(const uint8_t* data, std::size_t size) {
  const int fd = ImageFd();
  if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    std::perror("ftruncate");
    std::abort();
  }
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) {
      std::perror("pwrite");
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

// Whether the memory file still holds exactly `size` bytes of `data`: the engine opens files
// read-only and must never change them.
inline bool ImageIs(const uint8_t* data, std::size_t size) {
  std::string back(size + 1, '\0');
  std::size_t got = 0;
  for (ssize_t n; got < back.size() && (n = ::pread(ImageFd(), back.data() + got, back.size() - got,
                                                    static_cast<off_t>(got))) > 0;)
    got += static_cast<std::size_t>(n);
  return got == size &&
         (size == 0 || back.compare(0, size, reinterpret_cast<const char*>(data), size) == 0);
}

// Inputs are at most 64 KiB: too small for what only a larger file meets, a pass through several
// read-ahead chunks of 128 KiB, forwards and backwards, that lets go of the ones it passed, and
// more than 10 000 records with bad key fields. The low three bits of an input's last byte ask
// for its image grown as well, its pages after the first repeated behind them:
enum class Growth : uint8_t {
  kNone,
  // A 5.x file to 320-544 KiB (bits 3-5 of the byte choose), each copy of a data page given
  // its new number and the header's record and page counts raised to match: a file whose
  // records, fixed and without deleted ones, all sit in data pages stays readable through
  // every copy.
  kRepeated,
  // The same, until the header counts more than 10 000 records (at most 1 MiB).
  kPastTheCap,
  // Any file, its pages repeated as they are and the header left as it was: counts that no
  // longer match, and pages no index or allocation table names.
  kAppended,
};

inline constexpr uint64_t kGrownCapRecords = 10000;

inline Growth GrowthOf(const uint8_t* data, std::size_t size) {
  if (size == 0) return Growth::kNone;
  switch (data[size - 1] & 7) {
    case 1:
      return Growth::kRepeated;
    case 2:
      return Growth::kPastTheCap;
    case 3:
      return Growth::kAppended;
    default:
      return Growth::kNone;
  }
}

// The grown image of the input, or nothing when it has no page to repeat after its first. Pages
// are of the size the header gives where it is one a data file may have, else of 512 bytes; a
// partial page at the input's end stays at the grown image's end.
inline std::vector<uint8_t> Grown(const uint8_t* data, std::size_t size, Growth growth) {
  if (growth == Growth::kNone || size < 10 || size > 512 * 1024) return {};
  const auto u16 = [&](std::size_t at) { return uint32_t{data[at]} | uint32_t{data[at + 1]} << 8; };
  const auto put_swapped32 = [](std::vector<uint8_t>& out, std::size_t at, uint32_t v) {
    out[at] = static_cast<uint8_t>(v >> 16), out[at + 1] = static_cast<uint8_t>(v >> 24);
    out[at + 2] = static_cast<uint8_t>(v), out[at + 3] = static_cast<uint8_t>(v >> 8);
  };
  const uint32_t header_page = u16(8);
  const bool page_valid = header_page >= 512 && header_page <= 4096 && header_page % 512 == 0;
  const std::size_t page = page_valid ? header_page : 512;
  const std::size_t pages = size / page;
  if (pages < 2) return {};
  const bool is_5x = page_valid && size >= page && data[0] == 0 && data[1] == 0 && data[2] == 0 &&
                     data[3] == 0 && data[7] >= 3 && data[7] <= 5;
  if (!is_5x) growth = Growth::kAppended;
  const std::size_t body = (pages - 1) * page;
  const uint32_t records = u16(0x1A) << 16 | u16(0x1C);
  constexpr std::size_t kKiB = 1024;
  std::size_t target = (320 + 32 * (data[size - 1] >> 3 & 7)) * kKiB;
  std::size_t copies = (target - std::min(target, size) + body - 1) / body;
  if (growth == Growth::kPastTheCap)
    copies = records == 0 ? 0 : static_cast<std::size_t>(kGrownCapRecords / records);
  copies = std::clamp<std::size_t>(copies, 1, (1024 * kKiB - size) / body);
  std::vector<uint8_t> out(data, data + pages * page);
  out.reserve(size + copies * body);
  for (std::size_t c = 1; c <= copies; ++c) {
    const std::size_t at = out.size();
    out.insert(out.end(), data + page, data + pages * page);
    if (growth == Growth::kAppended) continue;
    for (std::size_t p = 1; p < pages; ++p) {
      const std::size_t start = at + (p - 1) * page;
      // The mark of a data page is the high bit of its usage count's high byte.
      if (out[start + 5] & 0x80)
        put_swapped32(out, start, static_cast<uint32_t>(c * (pages - 1) + p));
    }
  }
  out.insert(out.end(), data + pages * page, data + size);
  if (growth != Growth::kAppended) {
    const uint64_t grown_records = uint64_t{records} * (copies + 1);
    put_swapped32(out, 0x1A, static_cast<uint32_t>(std::min<uint64_t>(grown_records, UINT32_MAX)));
    const uint32_t in_use = u16(0x26) << 16 | u16(0x28);
    put_swapped32(out, 0x26, static_cast<uint32_t>(in_use + copies * (pages - 1)));
  }
  return out;
}

// Ends the fuzzer with the problems found, so that it keeps the input.
inline void Fail(const std::string& problems) {
  std::fprintf(stderr, "problems:\n%s", problems.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace btrfuzz
