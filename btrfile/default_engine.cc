// The process's instance of our engine.
#include "btrfile/default_engine.h"

#include "btrfile/file_engine.h"

namespace btrfile {

btr::Engine& DefaultEngine() {
  static FileEngine engine;
  return engine;
}

}  // namespace btrfile
