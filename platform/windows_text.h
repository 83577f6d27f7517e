// Windows only: UTF-8 to and from the UTF-16 that the system's calls take, and the long form
// of a path.
#pragma once

#include <string>
#include <string_view>

namespace plat {

std::wstring Utf8ToWide(std::string_view utf8);
std::string WideToUtf8(std::wstring_view wide);

// The path as CreateFileW and FindFirstFileW take it whatever its length: absolute, with
// backslashes, and behind the \\?\ prefix (\\?\UNC\ for a share), which lifts the limit of
// 260 characters. Device names (NUL, CON, \\.\...) stay as they are.
std::wstring LongPath(std::string_view utf8_path);

// errno's nearest code for a Windows error (GetLastError).
int ErrnoOf(unsigned long windows_error);

}  // namespace plat
