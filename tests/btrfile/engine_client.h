// A caller of the engine for tests: one position block and the buffers of the engine calls.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "btrieve/engine_api.h"

namespace btrtest {

// Drives an engine through its raw call interface and turns the replies into values a test can
// compare. The position block and client id go with every call, so a read goes on from where the
// last one on that block stopped. Open has to come first, and the client has no destructor that
// closes the file. Stat decodes the little-endian reply into one header and a list of key
// segments.
struct StatResult {
  uint16_t record_length = 0, page_size = 0, indexes = 0, file_flags = 0;
  uint32_t records = 0;
  struct Segment {
    uint16_t position = 0, length = 0, flags = 0;
    uint32_t distinct = 0;
    uint8_t type = 0, null_value = 0;
  };
  std::vector<Segment> segments;
};

class EngineClient {
 public:
  explicit EngineClient(btr::Engine& engine) : engine_(engine) {}

  int16_t Open(const std::string& path_cp1251, int8_t mode = -2) {
    char key[btr::kKeyBufferSize] = {};
    // At most size - 1 bytes are copied into the zeroed buffer, so the path always ends in a zero
    // byte; a longer one is cut.
    std::memcpy(key, path_cp1251.data(), std::min(path_cp1251.size(), sizeof key - 1));
    char owner[1] = {0};
    uint32_t length = 1;
    // The open mode travels in the key number argument.
    return Call(btr::kOpOpen, owner, &length, key, 1, mode);
  }
  int16_t Close() {
    uint32_t length = 0;
    return Call(btr::kOpClose, nullptr, &length, key_, 0, 0);
  }
  int16_t Stat(StatResult& out) {
    std::array<uint8_t, btr::kStatBufferSize> buffer{};
    uint32_t length = buffer.size();
    const int16_t status = Call(btr::kOpStat, buffer.data(), &length, key_, 255, 0);
    if (status != 0) return status;
    const auto u16 = [&](std::size_t at) {
      return static_cast<uint16_t>(buffer[at] | buffer[at + 1] << 8);
    };
    out.record_length = u16(0);
    out.page_size = u16(2);
    out.indexes = u16(4);
    out.records = u16(6) | static_cast<uint32_t>(u16(8)) << 16;
    out.file_flags = u16(10);
    out.segments.clear();
    // One 16-byte entry per segment follows the 16-byte header. With a returned length of 64,
    // entries are read at 16, 32 and 48.
    for (std::size_t at = 16; at + 16 <= length; at += 16) {
      StatResult::Segment s;
      s.position = u16(at);
      s.length = u16(at + 2);
      s.flags = u16(at + 4);
      s.distinct = u16(at + 6) | static_cast<uint32_t>(u16(at + 8)) << 16;
      s.type = buffer[at + 10];
      s.null_value = buffer[at + 11];
      out.segments.push_back(s);
    }
    return 0;
  }
  // A step or get with a buffer of `offered` bytes; `record` gets what the engine returned.
  int16_t Read(uint16_t operation, std::vector<uint8_t>& record, uint32_t offered = 32767,
               int8_t key_number = 0) {
    record.assign(offered, 0);
    uint32_t length = offered;
    const int16_t status = Call(operation, record.data(), &length, key_, 255, key_number);
    // Kept on failure too, when the record is emptied: after a short buffer, this is how a test
    // learns the length needed.
    last_length_ = length;
    record.resize(status == 0 ? length : 0);
    return status;
  }
  uint32_t last_length() const { return last_length_; }

  int16_t Call(uint16_t operation, void* data, uint32_t* length, void* key, uint8_t key_length,
               int8_t key_number) {
    return engine_.Call(operation, pos_.data(), data, length, key, key_length, key_number,
                        client_.data());
  }
  // Writable, so that a test can copy one client's block into another and have both name the same
  // open file.
  std::array<uint8_t, btr::kPosBlockSize>& pos_block() { return pos_; }

 private:
  btr::Engine& engine_;
  std::array<uint8_t, btr::kPosBlockSize> pos_{};
  std::array<uint8_t, btr::kClientIdSize> client_{};
  uint8_t key_[btr::kKeyBufferSize] = {};
  uint32_t last_length_ = 0;
};

}  // namespace btrtest
