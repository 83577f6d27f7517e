// The few POSIX calls the tests use to write and inspect their files, for the Windows build
// (MinGW-w64's run time has open, read, write and ftruncate, not these). Included into every
// test source of that build by tests/CMakeLists.txt; the code under test does not use it.
#pragma once

#if defined(_WIN32)

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <share.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif
#ifndef O_NOCTTY
#define O_NOCTTY 0
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif

namespace posix_on_windows {

// Files the tests open with open() hold bytes, not text: no CR before every LF.
inline const int kBinaryFiles = (_fmode = _O_BINARY, 0);

inline int64_t Transfer(int fd, void* buffer, std::size_t length, uint64_t offset, bool write) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD done = 0;
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  const BOOL ok = write ? WriteFile(handle, buffer, static_cast<DWORD>(length), &done, &at)
                        : ReadFile(handle, buffer, static_cast<DWORD>(length), &done, &at);
  if (!ok) {
    if (!write && GetLastError() == ERROR_HANDLE_EOF) return 0;
    errno = EIO;
    return -1;
  }
  return done;
}

}  // namespace posix_on_windows

inline int64_t pread(int fd, void* buffer, std::size_t length, int64_t offset) {
  return posix_on_windows::Transfer(fd, buffer, length, static_cast<uint64_t>(offset), false);
}

inline int64_t pwrite(int fd, const void* buffer, std::size_t length, int64_t offset) {
  return posix_on_windows::Transfer(fd, const_cast<void*>(buffer), length,
                                    static_cast<uint64_t>(offset), true);
}

// A new directory from a template ending in XXXXXX, as POSIX makes it.
inline char* mkdtemp(char* pattern) {
  const std::size_t n = std::strlen(pattern);
  if (n < 6) return nullptr;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    static unsigned counter = static_cast<unsigned>(GetCurrentProcessId()) * 7919u;
    unsigned value = ++counter * 2654435761u ^ GetTickCount();
    for (std::size_t i = n - 6; i < n; ++i, value /= 36)
      pattern[i] = "0123456789abcdefghijklmnopqrstuvwxyz"[value % 36];
    if (CreateDirectoryA(pattern, nullptr)) return pattern;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return nullptr;
  }
  return nullptr;
}

// MinGW's mkstemp opens the file for this descriptor alone; tests open it again to read it.
inline int SharedMkstemp(char* pattern) {
  const std::size_t n = std::strlen(pattern);
  for (int attempt = 0; n >= 6 && attempt < 1000; ++attempt) {
    static unsigned counter = static_cast<unsigned>(GetCurrentProcessId()) * 104729u;
    unsigned value = ++counter * 2654435761u ^ GetTickCount();
    for (std::size_t i = n - 6; i < n; ++i, value /= 36)
      pattern[i] = "0123456789abcdefghijklmnopqrstuvwxyz"[value % 36];
    int fd = -1;
    if (_sopen_s(&fd, pattern, _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, _SH_DENYNO,
                 _S_IREAD | _S_IWRITE) == 0)
      return fd;
    if (errno != EEXIST) return -1;
  }
  return -1;
}
#define mkstemp SharedMkstemp

inline int gettid() {
  return static_cast<int>(GetCurrentThreadId());
}

#endif  // _WIN32
