// The default engine. Until our file engine answers the calls, every operation gets status 1.
#include "btrieve/engine_api.h"

namespace btr {
namespace {

class InvalidOperationEngine final : public Engine {
 public:
  int16_t Call(uint16_t, void*, void*, uint32_t*, void*, uint8_t, int8_t, void*) override {
    return kStatusInvalidOperation;
  }
};

}  // namespace

Engine& DefaultEngine() {
  static InvalidOperationEngine engine;
  return engine;
}

}  // namespace btr
