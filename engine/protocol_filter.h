// "Оставить только ошибки": reduces a protocol to the lines that matter for errors.
//
// Keeps the error lines, the "Обрабатываю" line of every file whose report holds an error
// line right after it, and the summary lines "Обработка завершена" and "Ошибок чтения ...".
// Both front ends call it on their copy of the protocol's lines (code page 1251).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

void KeepOnlyErrors(std::vector<std::string>& lines);

// The same reduction of lines as they come: each line kept is handed to `keep` as soon as it
// is known to stay, which needs one line of look-ahead at most (a file line waits for the
// line that follows it). End() answers the end of the protocol.
class ErrorsOnlyFilter {
 public:
  explicit ErrorsOnlyFilter(std::function<void(std::string_view)> keep) : keep_(std::move(keep)) {}

  void Add(std::string_view line);
  void End();

 private:
  std::function<void(std::string_view)> keep_;
  std::string waiting_;  // a file line kept only when the next kept line holds "!"
  bool has_waiting_ = false;
};

}  // namespace engine
