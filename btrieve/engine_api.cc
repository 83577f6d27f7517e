// BTRCALLID and the choice of the current engine.
#include "btrieve/engine_api.h"

#include <atomic>

namespace btr {
namespace {

// The process's current engine; nullptr means none.
std::atomic<Engine*> current_engine{nullptr};

// What answers while no engine is current.
class NoEngine final : public Engine {
 public:
  // Leaves every argument untouched, so a caller finds its buffers and data length as they were
  // and has only the status to go by.
  int16_t Call(uint16_t, void*, void*, uint32_t*, void*, uint8_t, int8_t, void*) override {
    return kStatusEngineInactive;
  }
};

}  // namespace

Engine& CurrentEngine() {
  // Acquire pairs with the release half of the exchange in SetCurrentEngine: a thread that sees
  // the pointer also sees the engine as it was built before being set.
  Engine* engine = current_engine.load(std::memory_order_acquire);
  if (engine != nullptr) return *engine;
  static NoEngine none;
  return none;
}

// Returns the engine it replaces, so a caller can put it back later; nullptr brings back NoEngine.
// Ownership stays with the caller, and calls already under way keep using the old engine, which
// must outlive them.
Engine* SetCurrentEngine(Engine* engine) {
  return current_engine.exchange(engine, std::memory_order_acq_rel);
}

int16_t BtrOpenLongName(void* pos_block, void* data_buffer, uint32_t* data_length, void* key_buffer,
                        uint8_t key_length, int8_t key_number, void* client_id,
                        std::string_view file_name) {
  return CurrentEngine().OpenLongName(pos_block, data_buffer, data_length, key_buffer, key_length,
                                      key_number, client_id, file_name);
}

bool BtrDescribeFile(const void* pos_block, FileFormat& format) {
  return CurrentEngine().DescribeFile(pos_block, format);
}

int16_t BTRCALLID(uint16_t operation, void* pos_block, void* data_buffer, uint32_t* data_length,
                  void* key_buffer, uint8_t key_length, int8_t key_number, void* client_id) {
  // The engine is looked up anew on each call, so a position block opened before a switch goes to
  // the new engine.
  return CurrentEngine().Call(operation, pos_block, data_buffer, data_length, key_buffer,
                              key_length, key_number, client_id);
}

}  // namespace btr
