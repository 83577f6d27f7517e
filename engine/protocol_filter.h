// "Оставить только ошибки": reduces a protocol to the lines that matter for errors.
//
// Keeps the error lines, the "Обрабатываю" line of every file whose report holds an error
// line right after it, and the summary lines "Обработка завершена" and "Ошибок чтения ...".
// Both front ends call it on their copy of the protocol's lines (code page 1251).
#pragma once

#include <string>
#include <vector>

namespace engine {

void KeepOnlyErrors(std::vector<std::string>& lines);

}  // namespace engine
