// The file calls over Win32: CreateFileW with sharing for readers and writers, ReadFile at an
// offset, FindFirstFileExW, each path in its long form.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/files.h"
#include "platform/windows_text.h"

namespace plat {
namespace {

// Every sharing mode: a checker must not stand in the way of the application whose files it
// reads, and must be able to read a file that application holds open for writing.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Reads and writes go in pieces a DWORD can count.
constexpr std::size_t kMaxTransfer = 1u << 30;

int Fail(DWORD windows_error) {
  errno = ErrnoOf(windows_error);
  return -1;
}

HANDLE HandleOf(int fd) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// A descriptor owning `handle`; the handle is closed when that fails.
int Descriptor(HANDLE handle, int flags) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    errno = EMFILE;
  }
  return fd;
}

bool Fill(HANDLE handle, FileStatus& out) {
  out = FileStatus{};
  const DWORD type = GetFileType(handle);
  if (type != FILE_TYPE_DISK) return true;  // a console, a pipe, NUL: neither kind
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return Fail(GetLastError()) == 0;
  out.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  out.regular = !out.directory;
  if (out.regular) out.size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  out.device = info.dwVolumeSerialNumber;
  out.file_id = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  return true;
}

// Opens what the path names, following links, for reading its attributes (access 0) or its
// bytes. FILE_FLAG_BACKUP_SEMANTICS lets a directory open too, so that it can be told from a
// file rather than refused as access denied.
HANDLE OpenExisting(const std::string& os_path, DWORD access) {
  return CreateFileW(LongPath(os_path).c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// The search pattern of every entry of a directory. "C:" alone would be the current
// directory of drive C, so the separator goes before the pattern's own long form is made.
std::wstring EveryEntryOf(const std::string& os_path) {
  std::string pattern = os_path;
  if (pattern.empty() || (pattern.back() != '\\' && pattern.back() != '/')) pattern += '\\';
  pattern += '*';
  return LongPath(pattern);
}

}  // namespace

int OpenForReading(const std::string& os_path) {
  const HANDLE handle = OpenExisting(os_path, GENERIC_READ);
  if (handle == INVALID_HANDLE_VALUE) return Fail(GetLastError());
  return Descriptor(handle, _O_RDONLY);
}

int OpenStream(const std::string& os_path) {
  return OpenForReading(os_path);
}

int64_t ReadSome(int fd, void* out, std::size_t length) {
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(length < kMaxTransfer ? length : kMaxTransfer);
  if (!ReadFile(HandleOf(fd), out, want, &got, nullptr)) {
    const DWORD error = GetLastError();
    if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) return 0;
    return Fail(error);
  }
  return got;
}

int CreateForWriting(const std::string& os_path, unsigned /*mode: Windows has no bits*/) {
  const HANDLE handle =
      CreateFileW(LongPath(os_path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                  nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Fail(GetLastError());
  return Descriptor(handle, _O_WRONLY);
}

namespace {

// A new file named by the template with its last six characters made unique, opened for
// `access` with `flags`; INVALID_HANDLE_VALUE and errno when none can be made.
HANDLE CreateUniqueHandle(std::string& path_template, DWORD access, DWORD flags) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  if (path_template.size() < 6) {
    errno = EINVAL;
    return INVALID_HANDLE_VALUE;
  }
  static std::atomic<uint64_t> counter{0};
  uint64_t seed = (uint64_t{GetCurrentProcessId()} << 32) ^ GetTickCount64();
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint64_t n = seed + counter.fetch_add(1) * 0x9E3779B97F4A7C15ull;
    for (std::size_t i = path_template.size() - 6; i < path_template.size(); ++i) {
      path_template[i] = kLetters[n % 36];
      n /= 36;
    }
    const HANDLE handle =
        CreateFileW(LongPath(path_template).c_str(), access, FILE_SHARE_READ | FILE_SHARE_DELETE,
                    nullptr, CREATE_NEW, flags, nullptr);
    if (handle != INVALID_HANDLE_VALUE) return handle;
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
      Fail(error);
      return INVALID_HANDLE_VALUE;
    }
    seed ^= n;
  }
  errno = EEXIST;
  return INVALID_HANDLE_VALUE;
}

}  // namespace

int CreateUnique(std::string& path_template) {
  const HANDLE handle = CreateUniqueHandle(path_template, GENERIC_WRITE, FILE_ATTRIBUTE_NORMAL);
  return handle == INVALID_HANDLE_VALUE ? -1 : Descriptor(handle, _O_WRONLY);
}

bool SetPermissions(int, unsigned) {
  return true;
}

unsigned ProcessUmask() {
  return 0;
}

bool SyncFile(int fd) {
  const HANDLE handle = HandleOf(fd);
  if (handle == INVALID_HANDLE_VALUE) return Fail(ERROR_INVALID_HANDLE) == 0;
  return FlushFileBuffers(handle) || Fail(GetLastError()) == 0;
}

bool RenameReplacing(const std::string& from, const std::string& to) {
  return MoveFileExW(LongPath(from).c_str(), LongPath(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ||
         Fail(GetLastError()) == 0;
}

bool RemoveFile(const std::string& os_path) {
  return DeleteFileW(LongPath(os_path).c_str()) || Fail(GetLastError()) == 0;
}

int WriteAccess(const std::string& os_path, bool directory) {
  const DWORD attributes = GetFileAttributesW(LongPath(os_path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return ErrnoOf(GetLastError());
  if (!directory) return (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? EACCES : 0;
  // A directory's read-only attribute means nothing for the files made in it: its access list
  // decides, or the share or the medium it is on, which no attribute shows. A hidden file made
  // in it and deleted as it is closed asks them all, before the run rather than at its end.
  std::string probe = os_path;
  if (probe.empty() || (probe.back() != '\\' && probe.back() != '/')) probe += '\\';
  probe += ".btrcheck-probe-XXXXXX";
  const HANDLE handle = CreateUniqueHandle(
      probe, GENERIC_WRITE | DELETE,
      FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE);
  if (handle == INVALID_HANDLE_VALUE) return errno;
  CloseHandle(handle);
  return 0;
}

bool EntryStatusOf(const std::string& os_path, FileStatus& out) {
  const DWORD attributes = GetFileAttributesW(LongPath(os_path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return Fail(GetLastError()) == 0;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    out = FileStatus{};
    return true;
  }
  return StatusOf(os_path, out);
}

int CloseFile(int fd) {
  return _close(fd);
}

bool StatusOf(const std::string& os_path, FileStatus& out) {
  const HANDLE handle = OpenExisting(os_path, 0);
  if (handle == INVALID_HANDLE_VALUE) return Fail(GetLastError()) == 0;
  const bool ok = Fill(handle, out);
  CloseHandle(handle);
  return ok;
}

bool StatusOf(int fd, FileStatus& out) {
  const HANDLE handle = HandleOf(fd);
  if (handle == INVALID_HANDLE_VALUE) return Fail(ERROR_INVALID_HANDLE) == 0;
  return Fill(handle, out);
}

bool EntryExists(const std::string& os_path) {
  return GetFileAttributesW(LongPath(os_path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

int64_t ReadAt(int fd, void* out, std::size_t length, uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(length < kMaxTransfer ? length : kMaxTransfer);
  if (!ReadFile(HandleOf(fd), out, want, &got, &at)) {
    const DWORD error = GetLastError();
    if (error == ERROR_HANDLE_EOF) return 0;
    return Fail(error);
  }
  return got;
}

int64_t ReadPartsAt(int fd, const ReadPart* parts, int count, uint64_t offset) {
  int64_t total = 0;
  for (int i = 0; i < count; ++i) {
    auto* into = static_cast<char*>(parts[i].data);
    std::size_t got = 0;
    while (got < parts[i].size) {
      const int64_t n = ReadAt(fd, into + got, parts[i].size - got, offset + total);
      if (n < 0) return -1;
      if (n == 0) return total;
      got += static_cast<std::size_t>(n);
      total += n;
    }
  }
  return total;
}

int64_t WriteSome(int fd, const void* bytes, std::size_t length) {
  DWORD written = 0;
  const DWORD want = static_cast<DWORD>(length < kMaxTransfer ? length : kMaxTransfer);
  if (!WriteFile(HandleOf(fd), bytes, want, &written, nullptr)) return Fail(GetLastError());
  return written;
}

std::string ErrorText(int error) {
  char buf[256] = {};
  if (strerror_s(buf, sizeof buf, error) != 0) return "unknown error";
  return buf;
}

int DirectoryReadable(const std::string& os_path) {
  FileStatus st;
  if (!StatusOf(os_path, st)) return errno;
  if (!st.directory) return ENOTDIR;
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(EveryEntryOf(os_path).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND ? 0 : ErrnoOf(error);  // empty, not even "."
  }
  FindClose(search);
  return 0;
}

bool ListDirectory(const std::string& os_path, const DirectoryFilter& wanted,
                   const DirectoryVisitor& entry) {
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileExW(EveryEntryOf(os_path).c_str(), FindExInfoBasic, &found,
                                         FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  do {
    const std::string name = WideToUtf8(found.cFileName);
    if (!wanted(name)) continue;
    bool is_directory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    int64_t size = static_cast<int64_t>((uint64_t{found.nFileSizeHigh} << 32) | found.nFileSizeLow);
    // A link shows the link itself here; what it leads to is what POSIX's stat would show.
    if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      FileStatus st;
      std::string path = os_path;
      path += '\\';
      path += name;
      if (StatusOf(path, st))
        is_directory = st.directory, size = static_cast<int64_t>(st.size);
      else
        is_directory = false, size = 0;
    }
    entry(name, is_directory, is_directory ? 0 : size);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return true;
}

}  // namespace plat
