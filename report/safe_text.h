// Texts for reports that machines read: UTF-8 always, whatever bytes a file name holds.
#pragma once

#include <string>
#include <string_view>

namespace report {

// A file system name (any bytes) as UTF-8 that leads back to the same bytes. A name that is
// valid UTF-8 is returned as it is and `escaped` is false. Otherwise `escaped` is true, every
// byte that is not part of a valid UTF-8 sequence is written "\xNN" (two lower-case hex
// digits), every backslash of the name "\\", and the valid sequences stay as they are.
std::string SafeName(std::string_view bytes, bool& escaped);

// The bytes SafeName was given, from its result and its flag.
std::string UnescapeName(std::string_view safe, bool escaped);

// A protocol text (code page 1251) as UTF-8.
std::string FromCp1251(std::string_view cp1251);

// A time as RFC 3339 in UTC, with milliseconds: 2026-12-25T20:37:13.123Z.
std::string Rfc3339(double seconds_since_epoch);

}  // namespace report
