// NameToCp1251 and OsPath: names that keep leading to their files.
#include "platform/os_path.h"

#include <algorithm>

#include "platform/cp1251.h"
#include "platform/dir_search.h"
#include "platform/files.h"

namespace plat {
namespace {

bool Exists(const std::string& path) {
  return EntryExists(path);
}

}  // namespace

std::string NameToCp1251(std::string_view os_name) {
  std::string cp1251 = Utf8ToCp1251(os_name);
  if (Cp1251ToUtf8(cp1251) == os_name) return cp1251;
  return std::string(os_name);
}

std::string OsPath(std::string_view cp1251_path) {
  std::string out;
  out.reserve(cp1251_path.size() * 2);
  std::size_t start = 0;
  for (;;) {
    const std::size_t end =
        std::min(cp1251_path.find_first_of(kPathDelimiters, start), cp1251_path.size());
    const std::string_view component = cp1251_path.substr(start, end - start);
    const std::string utf8 = Cp1251ToUtf8(component);
    // Only a component with bytes above 0x7F has two forms; the rest cost no lookup.
    if (utf8 == component || Exists(out + utf8) || !Exists(out + std::string(component)))
      out += utf8;
    else
      out += component;
    if (end == cp1251_path.size()) return out;
    out += cp1251_path[end];
    start = end + 1;
  }
}

}  // namespace plat
