// UTF-16 conversions, long paths and error codes for the Windows calls.
#include "platform/windows_text.h"

#include <windows.h>

#include <cerrno>
#include <climits>

namespace plat {

// The API takes its length as an int and rejects a length of zero, so empty and oversized input
// return an empty string before the call. Malformed UTF-8 does not fail: no strict flag is passed,
// and the system puts replacement characters in its place.
std::wstring Utf8ToWide(std::string_view utf8) {
  if (utf8.empty() || utf8.size() > INT_MAX) return {};
  // The first call only measures and the second fills the buffer. As the length is given
  // explicitly, n counts no terminator.
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

std::string WideToUtf8(std::wstring_view wide) {
  // One UTF-16 unit becomes at most three UTF-8 bytes, so a quarter of INT_MAX keeps the byte
  // count within an int.
  if (wide.empty() || wide.size() > INT_MAX / 4) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), n,
                      nullptr, nullptr);
  return utf8;
}

std::wstring LongPath(std::string_view utf8_path) {
  std::wstring path = Utf8ToWide(utf8_path);
  if (path.empty()) return path;
  for (wchar_t& c : path)
    if (c == L'/') c = L'\\';
  if (path.rfind(L"\\\\?\\", 0) == 0 || path.rfind(L"\\\\.\\", 0) == 0) return path;
  // Without a buffer the result includes the terminator, with one it does not: C:\a gives need 5
  // and then got 4. A got that reaches need means the full path grew between the calls, and the
  // unprefixed path is returned.
  const DWORD need = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (need == 0) return path;
  std::wstring full(need, L'\0');
  const DWORD got = GetFullPathNameW(path.c_str(), need, full.data(), nullptr);
  if (got == 0 || got >= need) return path;
  full.resize(got);
  // GetFullPathNameW turns a device name (NUL, CON) into \\.\NUL: left as it is.
  if (full.rfind(L"\\\\.\\", 0) == 0) return full;
  // A share loses its two leading backslashes: \\srv\data\f becomes \\?\UNC\srv\data\f, while C:\f
  // becomes \\?\C:\f.
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// Several Windows codes share one errno value, so the original cannot be recovered from the
// result. A code that is not listed becomes EIO.
int ErrnoOf(unsigned long windows_error) {
  switch (windows_error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    default:
      return EIO;
  }
}

}  // namespace plat
