// The keep-only-errors filter, in one linear pass per step of the original two-pass rule.
#include "engine/protocol_filter.h"

#include <string_view>
#include <utility>

#include "platform/cp1251.h"

namespace engine {
namespace {

using plat::operator""_cp;

bool Contains(std::string_view line, std::string_view text) {
  return line.find(text) != std::string::npos;
}

bool MattersForErrors(std::string_view line) {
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
// ErrorsOnlyFilter is the one rule; the whole protocol goes through it in order.
void KeepOnlyErrors(std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  ErrorsOnlyFilter filter([&](std::string_view line) { kept.emplace_back(line); });
  for (const std::string& line : lines) filter.Add(line);
  filter.End();
  lines = std::move(kept);
}

void ErrorsOnlyFilter::Add(std::string_view line) {
  // The rule of KeepOnlyErrors, a line at a time: the first pass's filter at once, the second
  // pass's judgement of a file line when the next line that passes the first arrives.
  if (!MattersForErrors(line)) return;
  if (has_waiting_) {
    has_waiting_ = false;
    if (Contains(line, "!")) keep_(waiting_);
  }
  if (Contains(line, "Обрабатываю"_cp)) {
    waiting_ = line;
    has_waiting_ = true;
  } else {
    keep_(line);
  }
}

void ErrorsOnlyFilter::End() {
  has_waiting_ = false;  // the line after the last counts as empty
}

}  // namespace engine
