// File names between the system's text (code page 1251) and the file system (UTF-8 names, as
// this platform writes them, or any bytes).
//
// Every name the file system shows must lead back to its own file. Most names have a 1251
// spelling that converts back to the same bytes; a name with characters 1251 lacks, or with
// bytes that are no UTF-8 at all (1251 names copied over from Windows), keeps its own bytes
// instead, so that nothing is replaced by '?'. OsPath undoes this one component at a time.
// One pair still shares a spelling: a raw 1251 name and the UTF-8 name of the same letters in
// one directory. Both then lead to the UTF-8 one; no 8-bit name is left to tell them apart.
#pragma once

#include <string>
#include <string_view>

namespace plat {

// The system's text for a name (or any argument) as the file system or the terminal gives it:
// its 1251 spelling when that converts back to exactly these bytes, else the bytes unchanged.
std::string NameToCp1251(std::string_view os_name);

// The file system's path for a path of the system's text: each component as its UTF-8 form
// when that exists, else as its own bytes when those exist, else as its UTF-8 form (so that
// opening it fails as a missing file does). '/' separates components.
std::string OsPath(std::string_view cp1251_path);

}  // namespace plat
