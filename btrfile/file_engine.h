// Our own engine: answers the engine calls by reading the data files directly, read-only.
//
// The position block of an open file holds a handle (a magic number and a 64-bit id); the
// engine maps ids to open files under a mutex. Many files may be open at once, each used from
// any thread through its own position block.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "btrieve/engine_api.h"

namespace btrfile {

class OpenFile;

class FileEngine final : public btr::Engine {
 public:
  FileEngine();
  ~FileEngine() override;

  int16_t Call(uint16_t operation, void* pos_block, void* data_buffer, uint32_t* data_length,
               void* key_buffer, uint8_t key_length, int8_t key_number, void* client_id) override;

  // Files open now; for tests that check Close releases them.
  std::size_t open_count() const;

 private:
  int16_t Open(void* pos_block, void* key_buffer);
  int16_t Close(void* pos_block);
  std::shared_ptr<OpenFile> Find(const void* pos_block) const;

  mutable std::mutex mutex_;
  uint64_t next_id_ = 1;
  std::unordered_map<uint64_t, std::shared_ptr<OpenFile>> files_;
};

}  // namespace btrfile
