// Directory search by pattern over POSIX directories, with masks matched like the original
// platform's: '*' and '?', no regard to case of Latin and Cyrillic letters.
#include "platform/dir_search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <utility>

#include "platform/cp1251.h"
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

// Greedy match that remembers only the last '*': on a mismatch the star takes one more
// character. This is complete for '*'/'?' masks and needs no recursion, so a long mask full
// of stars costs O(name * mask) at worst instead of exponential time. `Text` is a string of
// bytes or of code points; `same` compares a mask character with a name character.
template <class Text, class Same>
bool MatchesWildcards(const Text& name, const Text& mask, Same same) {
  std::size_t n = 0, m = 0;
  std::size_t star = Text::npos, star_n = 0;
  while (n < name.size()) {
    if (m < mask.size() && mask[m] == '*') {
      star = m++;
      star_n = n;
    } else if (m < mask.size() && (mask[m] == '?' || same(mask[m], name[n]))) {
      ++m;
      ++n;
    } else if (star != Text::npos) {
      m = star + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

// The original search let a trailing ".*" match an empty extension as well, so "*.*" lists
// every name and "report.*" finds "report"; scripts written for it rely on that.
template <class Text, class Same>
bool MatchesWithExtension(const Text& name, const Text& mask, Same same) {
  if (MatchesWildcards(name, mask, same)) return true;
  if (mask.size() >= 2 && mask[mask.size() - 2] == '.' && mask[mask.size() - 1] == '*') {
    Text dotted = name;
    dotted.push_back('.');
    return MatchesWildcards(dotted, mask, same);
  }
  return false;
}

// Small letter of a code point, for the letters a mask of the system's text can hold: Latin,
// Cyrillic (which holds every letter of 1251) and Latin-1's.
char32_t FoldCodePoint(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 0x20;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c == 0x490) return 0x491;
  return c;
}

std::u32string Utf8CodePoints(std::string_view utf8) {
  std::u32string out;
  std::size_t i = 0;
  while (i < utf8.size()) out.push_back(DecodeUtf8(utf8, i));
  return out;
}

std::u32string Cp1251CodePoints(std::string_view cp1251) {
  std::u32string out;
  for (const char c : cp1251) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(b < 0x80 ? char32_t{b} : char32_t{kCp1251High[b - 0x80]});
  }
  return out;
}

}  // namespace

bool MatchesMask(std::string_view name, std::string_view mask) {
  return MatchesWithExtension(std::string(name), std::string(mask), SameLetter);
}

bool MatchesOsName(std::string_view os_name, std::string_view mask) {
  if (MatchesMask(NameToCp1251(os_name), mask)) return true;
  // A name with a character 1251 lacks keeps its own bytes, which a 1251 mask never matches:
  // the name decoded, and the mask decoded, are compared letter by letter then.
  return MatchesWithExtension(
      Utf8CodePoints(os_name), Cp1251CodePoints(mask),
      [](char32_t a, char32_t b) { return a == b || FoldCodePoint(a) == FoldCodePoint(b); });
}

std::vector<DirEntry> FindFiles(std::string_view pattern) {
  const std::size_t slash = pattern.rfind(kPathDelimiter);
  std::string dir;
  std::string_view mask = pattern;
  if (slash == std::string_view::npos) {
    dir = ".";
  } else {
    dir = slash == 0 ? std::string(1, kPathDelimiter) : OsPath(pattern.substr(0, slash));
    mask = pattern.substr(slash + 1);
  }

  std::vector<Found> found;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return {};
  const int dfd = dirfd(d);
  // A read error part-way ends the listing with what was read so far; the caller has no way
  // to report it, and the original search behaved the same.
  while (const dirent* e = readdir(d)) {
    Found f;
    f.os_name = e->d_name;
    f.entry.name = NameToCp1251(f.os_name);
    if (!MatchesOsName(f.os_name, mask)) continue;
    // stat follows a symbolic link, so a link shows its target's kind and size; a dangling
    // link (or an entry gone since readdir) stays in the list as a file of size 0.
    struct stat st;
    if (fstatat(dfd, e->d_name, &st, 0) == 0) {
      f.entry.is_directory = S_ISDIR(st.st_mode);
      if (!f.entry.is_directory) f.entry.size = static_cast<int64_t>(st.st_size);
    }
    found.push_back(std::move(f));
  }
  closedir(d);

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
