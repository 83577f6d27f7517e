// Directory search by pattern, with masks matched like the original platform's: '*' and '?',
// no regard to case of Latin and Cyrillic letters.
#include "platform/dir_search.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/files.h"
#include "platform/os_path.h"

namespace plat {
namespace {

// Lower-case byte of every code page 1251 byte. Besides A-Z and А-Я, 1251 holds the capitals of
// the other Cyrillic alphabets (Ё, Ђ, Є, Ї, ...) scattered over 0x80..0xBF; each maps to its
// small letter, which the code page places elsewhere in that range.
constexpr std::array<unsigned char, 256> MakeFoldTable() {
  std::array<unsigned char, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = static_cast<unsigned char>(b);
  for (int b = 'A'; b <= 'Z'; ++b) t[b] = static_cast<unsigned char>(b + 0x20);
  for (int b = 0xC0; b <= 0xDF; ++b) t[b] = static_cast<unsigned char>(b + 0x20);
  constexpr std::pair<unsigned char, unsigned char> kOthers[] = {
      {0x80, 0x90},  // Ђ ђ
      {0x81, 0x83},  // Ѓ ѓ
      {0x8A, 0x9A},  // Љ љ
      {0x8C, 0x9C},  // Њ њ
      {0x8D, 0x9D},  // Ќ ќ
      {0x8E, 0x9E},  // Ћ ћ
      {0x8F, 0x9F},  // Џ џ
      {0xA1, 0xA2},  // Ў ў
      {0xA3, 0xBC},  // Ј ј
      {0xA5, 0xB4},  // Ґ ґ
      {0xA8, 0xB8},  // Ё ё
      {0xAA, 0xBA},  // Є є
      {0xAF, 0xBF},  // Ї ї
      {0xB2, 0xB3},  // І і
      {0xBD, 0xBE},  // Ѕ ѕ
  };
  for (const auto& [upper, lower] : kOthers) t[upper] = lower;
  return t;
}

constexpr std::array<unsigned char, 256> kFold = MakeFoldTable();

bool SameLetter(char a, char b) {
  return kFold[static_cast<unsigned char>(a)] == kFold[static_cast<unsigned char>(b)];
}

struct Found {
  std::string os_name;
  DirEntry entry;
};

}  // namespace

namespace {

bool MatchesWildcards(std::string_view name, std::string_view mask) {
  // Greedy match that remembers only the last '*': on a mismatch the star takes one more
  // character. This is complete for '*'/'?' masks and needs no recursion, so a long mask full
  // of stars costs O(name * mask) at worst instead of exponential time.
  std::size_t n = 0, m = 0;
  std::size_t star = std::string_view::npos, star_n = 0;
  while (n < name.size()) {
    if (m < mask.size() && mask[m] == '*') {
      star = m++;
      star_n = n;
    } else if (m < mask.size() && (mask[m] == '?' || SameLetter(mask[m], name[n]))) {
      ++m;
      ++n;
    } else if (star != std::string_view::npos) {
      m = star + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

}  // namespace

bool MatchesMask(std::string_view name, std::string_view mask) {
  if (MatchesWildcards(name, mask)) return true;
  // The original search let a trailing ".*" match an empty extension as well, so "*.*" lists
  // every name and "report.*" finds "report"; scripts written for it rely on that.
  if (mask.size() >= 2 && mask.substr(mask.size() - 2) == ".*")
    return MatchesWildcards(std::string(name) + ".", mask);
  return false;
}

std::vector<DirEntry> FindFiles(std::string_view pattern) {
  const std::size_t slash = pattern.find_last_of(kPathDelimiters);
  std::string dir;
  std::string_view mask = pattern;
  if (slash == std::string_view::npos) {
    dir = ".";
  } else {
    dir = slash == 0 ? std::string(1, kPathDelimiter) : OsPath(pattern.substr(0, slash));
    mask = pattern.substr(slash + 1);
  }

  std::vector<Found> found;
  DirEntry matched;
  const bool listed = ListDirectory(
      dir,
      [&](const std::string& os_name) {
        matched.name = NameToCp1251(os_name);
        return MatchesMask(matched.name, mask);
      },
      [&](const std::string& os_name, bool is_directory, int64_t size) {
        matched.is_directory = is_directory;
        matched.size = size;
        found.push_back({os_name, std::move(matched)});
      });
  if (!listed) return {};

  // A raw 1251 name and a UTF-8 name of the same letters share one spelling; the file system's
  // name breaks the tie so that the order never depends on the file system's.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.entry.name != b.entry.name) return a.entry.name < b.entry.name;
    return a.os_name < b.os_name;
  });
  std::vector<DirEntry> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.entry));
  return out;
}

}  // namespace plat
