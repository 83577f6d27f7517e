// The default engine: our own, which reads the data files directly and read-only.
#include "btrfile/file_engine.h"
#include "btrieve/engine_api.h"

namespace btr {

Engine& DefaultEngine() {
  static btrfile::FileEngine engine;
  return engine;
}

}  // namespace btr
