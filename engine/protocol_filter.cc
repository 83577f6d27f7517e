// The keep-only-errors filter, in one linear pass per step of the original two-pass rule.
#include "engine/protocol_filter.h"

#include <string_view>
#include <utility>

#include "platform/cp1251.h"

namespace engine {
namespace {

using plat::operator""_cp;

bool Contains(const std::string& line, std::string_view text) {
  return line.find(text) != std::string::npos;
}

bool MattersForErrors(const std::string& line) {
  return Contains(line, "Обрабатываю"_cp) || Contains(line, "!") ||
         Contains(line, "Обработка"_cp) || Contains(line, "Ошибок"_cp);
}

}  // namespace

// The original deleted lines from the middle of the view while walking it, which is
// quadratic. Neither pass ever looks behind its position, and a deletion only removes the
// line at the position, so every line is judged exactly once, against the lines that follow
// it in the input of that pass. Each pass is therefore a plain stable filter:
//   first pass: keep a line holding any of the four texts;
//   second pass: drop a "Обрабатываю" line unless the next line (the line after the last
//   counting as empty) holds "!".
void KeepOnlyErrors(std::vector<std::string>& lines) {
  std::vector<std::string> first;
  first.reserve(lines.size());
  for (auto& line : lines)
    if (MattersForErrors(line)) first.push_back(std::move(line));

  std::vector<std::string> second;
  second.reserve(first.size());
  for (std::size_t j = 0; j < first.size(); ++j) {
    const bool next_is_error = j + 1 < first.size() && Contains(first[j + 1], "!");
    if (Contains(first[j], "Обрабатываю"_cp) && !next_is_error) continue;
    second.push_back(std::move(first[j]));
  }
  lines = std::move(second);
}

}  // namespace engine
