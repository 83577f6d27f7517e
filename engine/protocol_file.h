// "Сохранить как ...": writes the protocol into a text file.
#pragma once

#include <string>
#include <vector>

namespace engine {

// Writes every line followed by CR LF, bytes unchanged (code page 1251), nothing before or
// after, creating `path_utf8` or replacing its contents. Throws std::runtime_error with a UTF-8
// message naming the path and the system's reason when the file cannot be created or a write
// fails; after a failed write the file keeps what was written before, and the message says
// how much that was.
void SaveProtocol(const std::string& path_utf8, const std::vector<std::string>& lines);

}  // namespace engine
