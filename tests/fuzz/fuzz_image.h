// The fuzzers' data file: one memory file for the process, refilled with each input and opened
// by its /proc/self/fd path, so that no input touches the disk. The engine opens it as it opens
// any regular file.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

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

// Ends the fuzzer with the problems found, so that it keeps the input.
inline void Fail(const std::string& problems) {
  std::fprintf(stderr, "problems:\n%s", problems.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace btrfuzz
