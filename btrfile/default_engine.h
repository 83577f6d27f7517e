// The engine a front end hands to the access layer unless it was told to use the vendor's
// client library: our own, which reads the data files directly and read-only.
//
// The front ends make it current at start-up (btr::SetCurrentEngine); the access layer itself
// knows only the engine interface.
#pragma once

#include "btrieve/engine_api.h"

namespace btrfile {

// The process's one instance of our engine, made on first use and kept to the end.
btr::Engine& DefaultEngine();

}  // namespace btrfile
