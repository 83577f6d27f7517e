// A Btrieve engine for tests: records every call byte for byte and answers with scripted
// statuses and data, or from in-memory files, so that tests run without data files.
//
//   btrtest::ScriptedEngine engine;
//   engine.AddFile("", btrtest::ScriptedFile::Make(4, {{'a','b','c','d'}}));
//   btrtest::ScopedEngine use(engine);        // the current engine until the scope ends
//   ... run the code under test ...
//   engine.Calls()                              // what reached the engine
//
// Scripted answers come first, in the order pushed; when none is left the in-memory files
// answer; when no file matches, the call gets the default status (1, invalid operation).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "btrieve/engine_api.h"
#include "btrieve/status_text.h"

namespace btrtest {

using StatImage = std::array<uint8_t, btr::kStatBufferSize>;
using Bytes = std::vector<uint8_t>;

// One call as it reached the engine. Buffers hold the bytes handed in, before the answer.
struct RecordedCall {
  uint16_t operation = 0;
  uint32_t data_length_in = 0;
  uint32_t data_length_out = 0;
  // The data buffer's first bytes as handed in: all of data_length_in for Open and Stat (at
  // most 1920), at most ScriptedEngine::SetDataCapture bytes for every other operation.
  Bytes data;
  // The key buffer as handed in; every caller of this system hands in 256 bytes.
  std::array<uint8_t, btr::kKeyBufferSize> key{};
  uint8_t key_length = 0;
  int8_t key_number = 0;
  std::array<uint8_t, btr::kClientIdSize> client_id{};
  std::array<uint8_t, btr::kPosBlockSize> pos_block{};
  // Where the buffers were, to tell which of the caller's buffers it passed.
  const void* data_address = nullptr;
  const void* key_address = nullptr;
  const void* pos_block_address = nullptr;
  const void* client_id_address = nullptr;
  int16_t status = 0;  // the answer

  // The key buffer up to its first zero byte: the file name of an Open.
  std::string KeyText() const;
  // The captured data up to its first zero byte: the owner name of an Open.
  std::string DataText() const;
};

// A scripted answer to the next call, whatever its operation.
struct Answer {
  int16_t status = 0;
  Bytes data;                           // copied into the data buffer, at most the length offered
  std::optional<uint32_t> data_length;  // data length out; else data.size() when data is given,
                                        // else the length offered stays
};

// A STAT image: record length at 0, index count at 4, record count at 6, file flags at 10.
StatImage MakeStat(uint16_t record_length, uint16_t index_count, int32_t record_count,
                   uint8_t file_flags = 0);
// A successful answer to a Stat with this image.
Answer StatAnswer(const StatImage& stat);
// Key segment entry `index` (0..118) of a STAT image.
void SetKeySegment(StatImage& stat, std::size_t index, uint16_t position, uint16_t length,
                   uint8_t flags, uint8_t extended_type);

// A data file held in memory.
struct ScriptedFile {
  StatImage stat{};
  std::vector<Bytes> records;  // in physical order
  // Key number -> indexes into `records` in key order. A key number without an entry follows
  // physical order while it is below the STAT's index count; above it, gets answer 6.
  std::map<int, std::vector<std::size_t>> key_orders;
  // Reaching record i (by any get or step) answers this status instead; the position is on
  // the record afterwards, so the next step goes past it.
  std::map<std::size_t, int16_t> bad_records;
  std::optional<std::string> owner;  // when set, an Open with another owner answers 51
  int16_t open_status = 0;           // answers of Open, Stat and Close when not 0
  int16_t stat_status = 0;
  int16_t close_status = 0;  // a failed Close leaves the file open

  // Records of `record_length` bytes each (shorter ones are padded with zeros, longer ones
  // kept whole, as variable-length records are); the STAT counts them.
  static ScriptedFile Make(uint16_t record_length, std::vector<Bytes> records,
                           uint16_t index_count = 1, uint8_t file_flags = 0);
};

class ScriptedEngine final : public btr::Engine {
 public:
  void Push(Answer answer);
  void PushStatus(int16_t status) { Push(Answer{status, {}, {}}); }
  // Opens of `name` (the exact file name sent) find this file; name "" matches every name.
  // Files are searched in the order they were added.
  void AddFile(std::string name, ScriptedFile file);
  void SetDefaultStatus(int16_t status);
  void SetDataCapture(std::size_t bytes);

  std::vector<RecordedCall> Calls() const;
  std::vector<uint16_t> Operations() const;
  std::size_t CallCount() const;
  std::size_t PendingAnswers() const;
  void ClearCalls();

  int16_t Call(uint16_t operation, void* pos_block, void* data_buffer, uint32_t* data_length,
               void* key_buffer, uint8_t key_length, int8_t key_number, void* client_id) override;

 private:
  int16_t AnswerFromFile(uint16_t operation, uint8_t* pos_block, uint8_t* data_buffer,
                         uint32_t* data_length, const uint8_t* key_buffer, int8_t key_number);
  int16_t Retrieve(const ScriptedFile& file, uint16_t operation, uint8_t* pos_block,
                   uint8_t* data_buffer, uint32_t* data_length, int8_t key_number);

  mutable std::mutex mutex_;
  std::deque<Answer> answers_;
  std::vector<std::pair<std::string, ScriptedFile>> files_;
  std::vector<RecordedCall> calls_;
  int16_t default_status_ = btr::kStatusInvalidOperation;
  std::size_t data_capture_ = 512;
};

// The status of the EBtrieveException that f() raises; none when it raises nothing.
template <typename F>
std::optional<int32_t> RaisedStatus(F&& f) {
  try {
    f();
  } catch (const btr::EBtrieveException& e) {
    return e.Status;
  }
  return std::nullopt;
}

// Makes an engine the current one for a scope; the one before it is back afterwards.
class ScopedEngine {
 public:
  explicit ScopedEngine(btr::Engine& engine) : previous_(btr::SetCurrentEngine(&engine)) {}
  ~ScopedEngine() { btr::SetCurrentEngine(previous_); }
  ScopedEngine(const ScopedEngine&) = delete;
  ScopedEngine& operator=(const ScopedEngine&) = delete;

 private:
  btr::Engine* previous_;
};

}  // namespace btrtest
