// BTRCALLID and the choice of the current engine.
#include "btrieve/engine_api.h"

#include <atomic>

namespace btr {
namespace {

// The process's current engine; nullptr means the default one.
std::atomic<Engine*> current_engine{nullptr};

}  // namespace

Engine& CurrentEngine() {
  Engine* engine = current_engine.load(std::memory_order_acquire);
  return engine != nullptr ? *engine : DefaultEngine();
}

void SetCurrentEngine(Engine* engine) { current_engine.store(engine, std::memory_order_release); }

int16_t BTRCALLID(uint16_t operation, void* pos_block, void* data_buffer, uint32_t* data_length,
                  void* key_buffer, uint8_t key_length, int8_t key_number, void* client_id) {
  return CurrentEngine().Call(operation, pos_block, data_buffer, data_length, key_buffer,
                              key_length, key_number, client_id);
}

}  // namespace btr
