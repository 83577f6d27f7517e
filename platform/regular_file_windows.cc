// OpenRegularFile: decide from the path and its attributes first, open only what may be a
// file, and check that the one opened is a file on a disk.
#include <windows.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <string_view>

#include "platform/regular_file.h"
#include "platform/windows_text.h"

namespace plat {
namespace {

// Whether the path's last part is one of the names Windows gives to devices in every
// directory (CON, NUL, COM1, ...; with any extension), or the path is in the device space.
bool NamesADevice(const std::string& os_path) {
  if (os_path.starts_with("\\\\.\\") || os_path.starts_with("//./")) return true;
  const std::size_t slash = os_path.find_last_of("\\/:");
  std::string base = os_path.substr(slash == std::string::npos ? 0 : slash + 1);
  base = base.substr(0, base.find('.'));
  while (!base.empty() && (base.back() == ' ')) base.pop_back();
  std::transform(base.begin(), base.end(), base.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  static constexpr std::array<std::string_view, 5> kNames = {"CON", "PRN", "AUX", "NUL", "CONIN$"};
  if (std::find(kNames.begin(), kNames.end(), base) != kNames.end() || base == "CONOUT$")
    return true;
  return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) &&
         base[3] >= '1' && base[3] <= '9';
}

}  // namespace

RegularFile OpenRegularFile(const std::string& os_path) {
  RegularFile out;
  if (NamesADevice(os_path)) {
    out.not_regular = true;
    return out;
  }
  const DWORD attributes = GetFileAttributesW(LongPath(os_path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    out.error = ErrnoOf(GetLastError());
    return out;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    out.not_regular = true;
    return out;
  }
  // A reparse point (a link, a cloud file) is followed, as stat follows a symbolic link.
  const int fd = OpenForReading(os_path);
  if (fd < 0) {
    out.error = errno;
    return out;
  }
  if (!StatusOf(fd, out.st)) {
    out.error = errno;
    CloseFile(fd);
    return out;
  }
  // Swapped for a directory, or not on a disk at all (a pipe, a console): closed unread.
  if (!out.st.regular) {
    CloseFile(fd);
    out.st = FileStatus{};
    out.not_regular = true;
    return out;
  }
  out.fd = fd;
  return out;
}

}  // namespace plat
