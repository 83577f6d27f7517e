// Key order for Get operations: not yet built; every key operation is refused.
#include "btrfile/key_access.h"

#include "btrieve/engine_api.h"

namespace btrfile {

struct KeyState {};

void KeyStateDeleter::operator()(KeyState* state) const {
  delete state;
}

int16_t HandleKeyOperation(OpenFile&, uint16_t, void*, uint32_t*, void*, uint8_t, int8_t) {
  return btr::kStatusInvalidOperation;
}

}  // namespace btrfile
