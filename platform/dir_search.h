// Directory search by pattern: the entries of one directory whose names match a mask.
//
// Behaves as the system's original platform search did: '*' and '?' wildcards matched without
// regard to case, hidden entries and subdirectories included. Entries come back sorted by name
// so that runs are repeatable. Names are the system's text (code page 1251) as NameToCp1251
// gives them, so that directory, delimiter and name put through OsPath open the entry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// The path delimiter of this platform, used between a directory and a name.
inline constexpr char kPathDelimiter = '/';

struct DirEntry {
  std::string name;  // bare name, code page 1251
  int64_t size = 0;  // size in bytes; 0 for a directory
  bool is_directory = false;
};

// Entries matching `pattern`: a directory, kPathDelimiter, a mask (all code page 1251). The
// directory is everything before the last delimiter (none: the current directory). "." and
// ".." are returned when the mask matches them, as the original search did. A directory that
// does not exist or cannot be read gives no entries and no error.
std::vector<DirEntry> FindFiles(std::string_view pattern);

// True when `name` matches `mask` ('*' any run, '?' one character), ignoring case of Latin and
// Cyrillic letters of code page 1251.
bool MatchesMask(std::string_view name, std::string_view mask);

// Whether an entry the file system names `os_name` matches `mask` (the system's text): as its
// name in the system's text (NameToCp1251), or, for a name with characters 1251 lacks, as the
// characters of its UTF-8 against those of the mask. Every name a user reads as matching does.
bool MatchesOsName(std::string_view os_name, std::string_view mask);

}  // namespace plat
