// Btrieve status names and Russian message texts, the error type of the access layer, and the
// one-line error text of a status.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace btr {

// Names of statuses 0..133 (empty where the status has none). 8-bit text.
extern const std::array<std::string_view, 134> BtrStatusNames;
// Messages of statuses 0..100, code page 1251; entry 100 serves every status above 100.
extern const std::array<std::string_view, 101> BtrMessages;

// The BtrMessages entry of a status, taken as 16-bit unsigned and capped at 100.
std::string_view BtrMessageText(int32_t status);

// "Код ошибки <status> <message>", or empty for status 0. Code page 1251.
std::string StatusErrorText(int32_t status);

// The part of a path after its last '/', '\\' or ':'; the whole path when it has none.
std::string_view FileNameWithoutDirectory(std::string_view path);

// A failed engine call. what() is the three-line message (lines separated by a lone CR),
// code page 1251:  "Ошибка Btrieve  <status>. \r<name>. <message>\rФайл  <name of file>."
class EBtrieveException : public std::runtime_error {
 public:
  EBtrieveException(int32_t status, std::string_view file_name);
  int32_t Status;
};

}  // namespace btr
