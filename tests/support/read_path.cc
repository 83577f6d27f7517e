// Linked into the test programs that ctest runs twice (tests/CMakeLists.txt): the second run,
// with BTRCHECK_TEST_READ_PATH=pread, reads every page with pread, as where the file cannot be
// mapped; the first copies reads by key and by address out of the mapping.
#include <cstdlib>
#include <cstring>

#include "platform/mapped_file.h"

namespace {

const bool read_path_chosen = [] {
  const char* path = std::getenv("BTRCHECK_TEST_READ_PATH");
  if (path != nullptr && std::strcmp(path, "pread") == 0) plat::AllowFileMapping(false);
  return true;
}();

}  // namespace
