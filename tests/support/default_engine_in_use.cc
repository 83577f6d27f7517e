// Test and benchmark programs talk to our own engine, as the front ends make it current at
// start-up; a case that wants another engine makes it current for its own scope.
#include "btrfile/default_engine.h"
#include "btrieve/engine_api.h"

namespace {

[[maybe_unused]] const bool kDefaultEngineInUse =
    (btr::SetCurrentEngine(&btrfile::DefaultEngine()), true);

}  // namespace
