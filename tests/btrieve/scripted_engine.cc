// The scripted test engine: recording, scripted answers and the in-memory files.
#include "tests/btrieve/scripted_engine.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace btrtest {
namespace {

using btr::kStatBufferSize;

// Answers Btrieve calls for tests and keeps a copy of what each one handed in. Call records the
// arguments, then takes the oldest queued answer or, with none queued, asks AnswerFromFile, which
// handles Open, Close and Stat itself and passes gets and steps to Retrieve. The place in an open
// file lives in the caller's position block, not in the engine, so an Open must succeed on a block
// before other operations find a file through it. One mutex guards the queue, the files and the
// recorded calls; AnswerFromFile and Retrieve rely on Call already holding it.
constexpr int16_t kStatusInvalidPositioning = 8;
constexpr int16_t kStatusInvalidOwner = 51;

// What an in-memory file keeps in the caller's position block.
struct Cursor {
  // Files are only ever appended, so this index stays right when more are added after the Open.
  uint32_t file = 0;  // index into the engine's files
  // Stays 0 from Open until the first get or step that moves the cursor; while it is 0, next and
  // previous answer 8.
  uint8_t positioned = 0;
  int32_t order = -1;  // -1 physical order, else the key number of the last get
  int32_t pos = 0;     // place in that order; -1 before the first, size after the last
};
// Marks a block that a successful Open filled; Close zeroes it, which makes LoadCursor refuse the
// block.
constexpr std::array<uint8_t, 4> kMagic = {'S', 'C', 'R', 'F'};
static_assert(kMagic.size() + sizeof(Cursor) <= btr::kPosBlockSize);

// Leaves `cursor` untouched when the mark is missing. The bytes are copied out because a position
// block need not be aligned for a Cursor.
bool LoadCursor(const uint8_t* pos_block, Cursor& cursor) {
  if (std::memcmp(pos_block, kMagic.data(), kMagic.size()) != 0) return false;
  std::memcpy(&cursor, pos_block + kMagic.size(), sizeof cursor);
  return true;
}

void StoreCursor(uint8_t* pos_block, const Cursor& cursor) {
  std::memcpy(pos_block, kMagic.data(), kMagic.size());
  std::memcpy(pos_block + kMagic.size(), &cursor, sizeof cursor);
}

// Low byte first, whatever the host's byte order: 0x0102 is stored as 02 01.
void PutU16(StatImage& stat, std::size_t at, uint16_t v) {
  stat[at] = static_cast<uint8_t>(v);
  stat[at + 1] = static_cast<uint8_t>(v >> 8);
}

uint16_t GetU16(const StatImage& stat, std::size_t at) {
  return static_cast<uint16_t>(stat[at] | stat[at + 1] << 8);
}

// Without a zero byte the whole range is the text, so a buffer filled to its end is still read
// within bounds.
std::string TextUpToZero(const uint8_t* bytes, std::size_t size) {
  const auto* end = std::find(bytes, bytes + size, uint8_t{0});
  return std::string(bytes, end);
}

bool IsStep(uint16_t operation) {
  return operation == btr::kOpStepFirst || operation == btr::kOpStepNext ||
         operation == btr::kOpStepPrevious || operation == btr::kOpStepLast;
}

bool IsRetrieval(uint16_t operation) {
  return IsStep(operation) || operation == btr::kOpGetFirst || operation == btr::kOpGetNext ||
         operation == btr::kOpGetPrevious || operation == btr::kOpGetLast;
}

}  // namespace

std::string RecordedCall::KeyText() const {
  return TextUpToZero(key.data(), key.size());
}

std::string RecordedCall::DataText() const {
  return TextUpToZero(data.data(), data.size());
}

StatImage MakeStat(uint16_t record_length, uint16_t index_count, int32_t record_count,
                   uint8_t file_flags) {
  StatImage stat{};
  PutU16(stat, 0, record_length);
  PutU16(stat, 4, index_count);
  const auto count = static_cast<uint32_t>(record_count);
  // Low byte first again: 258 records become 02 01 00 00 at offsets 6 to 9.
  for (int i = 0; i < 4; ++i) stat[6 + i] = static_cast<uint8_t>(count >> (8 * i));
  stat[10] = file_flags;
  return stat;
}

Answer StatAnswer(const StatImage& stat) {
  return Answer{0, Bytes(stat.begin(), stat.end()), {}};
}

void SetKeySegment(StatImage& stat, std::size_t index, uint16_t position, uint16_t length,
                   uint8_t flags, uint8_t extended_type) {
  // Entries of 16 bytes follow a 16-byte header: index 2 starts at 48, and index 118 covers 1904
  // to 1919, the last that fits. A higher index changes nothing.
  const std::size_t at = 16 + 16 * index;
  if (at + 16 > stat.size()) return;
  PutU16(stat, at, position);
  PutU16(stat, at + 2, length);
  stat[at + 4] = flags;
  stat[at + 10] = extended_type;
}

ScriptedFile ScriptedFile::Make(uint16_t record_length, std::vector<Bytes> records,
                                uint16_t index_count, uint8_t file_flags) {
  ScriptedFile file;
  for (Bytes& record : records)
    if (record.size() < record_length) record.resize(record_length, 0);
  // The count has to be taken here, before the records are moved into the file below.
  file.stat =
      MakeStat(record_length, index_count, static_cast<int32_t>(records.size()), file_flags);
  file.records = std::move(records);
  return file;
}

void ScriptedEngine::Push(Answer answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(answer));
}

void ScriptedEngine::AddFile(std::string name, ScriptedFile file) {
  std::lock_guard lock(mutex_);
  // Names are not checked for duplicates. Open takes the first match, so a file added under ""
  // hides all files added after it.
  files_.emplace_back(std::move(name), std::move(file));
}

void ScriptedEngine::SetDefaultStatus(int16_t status) {
  std::lock_guard lock(mutex_);
  default_status_ = status;
}

void ScriptedEngine::SetDataCapture(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  data_capture_ = bytes;
}

std::vector<RecordedCall> ScriptedEngine::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<uint16_t> ScriptedEngine::Operations() const {
  std::lock_guard lock(mutex_);
  std::vector<uint16_t> ops;
  for (const RecordedCall& call : calls_) ops.push_back(call.operation);
  return ops;
}

std::size_t ScriptedEngine::CallCount() const {
  std::lock_guard lock(mutex_);
  return calls_.size();
}

std::size_t ScriptedEngine::PendingAnswers() const {
  std::lock_guard lock(mutex_);
  return answers_.size();
}

// Forgets the recorded calls only; queued answers, files and open positions stay as they are.
void ScriptedEngine::ClearCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

int16_t ScriptedEngine::Call(uint16_t operation, void* pos_block, void* data_buffer,
                             uint32_t* data_length, void* key_buffer, uint8_t key_length,
                             int8_t key_number, void* client_id) {
  // Held until the call is recorded, so concurrent calls take answers and appear in the list in
  // the same order.
  std::lock_guard lock(mutex_);
  auto* data = static_cast<uint8_t*>(data_buffer);
  auto* key = static_cast<uint8_t*>(key_buffer);
  auto* pos = static_cast<uint8_t*>(pos_block);

  RecordedCall call;
  call.operation = operation;
  call.data_length_in = data_length != nullptr ? *data_length : 0;
  const bool whole = operation == btr::kOpOpen || operation == btr::kOpStat;
  // With the default capture of 512, a get offering 4000 bytes records 512 and one offering 100
  // records 100.
  const std::size_t captured =
      std::min<std::size_t>(call.data_length_in, whole ? kStatBufferSize : data_capture_);
  // Copied before answering, because the answer may overwrite this same buffer.
  if (data != nullptr) call.data.assign(data, data + captured);
  // Reads the full key buffer size whatever key_length says, so a caller that passes a key must
  // supply that many bytes.
  if (key != nullptr) std::memcpy(call.key.data(), key, call.key.size());
  call.key_length = key_length;
  call.key_number = key_number;
  if (client_id != nullptr) std::memcpy(call.client_id.data(), client_id, call.client_id.size());
  if (pos != nullptr) std::memcpy(call.pos_block.data(), pos, call.pos_block.size());
  call.data_address = data_buffer;
  call.key_address = key_buffer;
  call.pos_block_address = pos_block;
  call.client_id_address = client_id;

  int16_t status;
  if (!answers_.empty()) {
    Answer answer = std::move(answers_.front());
    answers_.pop_front();
    status = answer.status;
    if (data_length != nullptr) {
      // Ten scripted bytes against an offered length of 4 copy 4 and report 4, unless the answer
      // sets data_length, which is reported as given even when it exceeds what was copied.
      const std::size_t n = std::min<std::size_t>(answer.data.size(), *data_length);
      if (n > 0 && data != nullptr) std::memcpy(data, answer.data.data(), n);
      if (answer.data_length) {
        *data_length = *answer.data_length;
      } else if (!answer.data.empty()) {
        *data_length = static_cast<uint32_t>(n);
      }
    }
  } else if (pos == nullptr || data_length == nullptr) {
    status = default_status_;
  } else {
    status = AnswerFromFile(operation, pos, data, data_length, key, key_number);
  }
  call.status = status;
  call.data_length_out = data_length != nullptr ? *data_length : 0;
  calls_.push_back(std::move(call));
  return status;
}

int16_t ScriptedEngine::AnswerFromFile(uint16_t operation, uint8_t* pos_block, uint8_t* data_buffer,
                                       uint32_t* data_length, const uint8_t* key_buffer,
                                       int8_t key_number) {
  if (operation == btr::kOpOpen) {
    if (key_buffer == nullptr) return default_status_;
    const std::string name = TextUpToZero(key_buffer, btr::kKeyBufferSize);
    // The first matching name decides: when that file refuses the Open, later matches are not
    // tried.
    for (std::size_t i = 0; i < files_.size(); ++i) {
      const auto& [file_name, file] = files_[i];
      if (!file_name.empty() && file_name != name) continue;
      if (file.open_status != 0) return file.open_status;
      if (file.owner) {
        // Without a data buffer the owner sent counts as empty, so the null pointer is not read.
        const std::size_t n = data_buffer != nullptr ? *data_length : 0;
        if (TextUpToZero(data_buffer, n) != *file.owner) return kStatusInvalidOwner;
      }
      Cursor cursor;
      cursor.file = static_cast<uint32_t>(i);
      // Reached only on success, so a refused Open leaves the caller's block as it was.
      StoreCursor(pos_block, cursor);
      return 0;
    }
    // An engine with no files at all gives its default status; once it has files, an unmatched
    // name is a missing file.
    return files_.empty() ? default_status_ : btr::kStatusFileNotFound;
  }

  Cursor cursor;
  // The range check catches a marked block whose index does not exist in this engine.
  if (!LoadCursor(pos_block, cursor) || cursor.file >= files_.size())
    return files_.empty() ? default_status_ : btr::kStatusFileNotOpen;
  const ScriptedFile& file = files_[cursor.file].second;

  if (operation == btr::kOpClose) {
    // Returning before the block is cleared is what keeps the file open after a failed Close.
    if (file.close_status != 0) return file.close_status;
    std::fill(pos_block, pos_block + btr::kPosBlockSize, uint8_t{0});
    return 0;
  }
  if (operation == btr::kOpStat) {
    if (file.stat_status != 0) return file.stat_status;
    if (data_buffer == nullptr || *data_length < kStatBufferSize)
      return btr::kStatusDataBufferShort;
    std::memcpy(data_buffer, file.stat.data(), kStatBufferSize);
    *data_length = kStatBufferSize;
    return 0;
  }
  if (IsRetrieval(operation))
    return Retrieve(file, operation, pos_block, data_buffer, data_length, key_number);
  return btr::kStatusInvalidOperation;
}

// Picks the order to follow, carries the old place over into it, moves, stores the new place and
// only then delivers the record.
int16_t ScriptedEngine::Retrieve(const ScriptedFile& file, uint16_t operation, uint8_t* pos_block,
                                 uint8_t* data_buffer, uint32_t* data_length, int8_t key_number) {
  Cursor cursor;
  // The result needs no check: AnswerFromFile has just loaded the same block.
  LoadCursor(pos_block, cursor);

  // The order this operation follows, as record indexes.
  std::vector<std::size_t> physical(file.records.size());
  std::iota(physical.begin(), physical.end(), std::size_t{0});
  const std::vector<std::size_t>* order = &physical;
  int32_t order_id = -1;
  if (!IsStep(operation)) {
    order_id = key_number;
    // An explicit order wins even when its key number is not below the STAT's index count.
    if (auto it = file.key_orders.find(key_number); it != file.key_orders.end()) {
      order = &it->second;
    } else if (key_number < 0 || key_number >= GetU16(file.stat, 4)) {
      return btr::kStatusBadKeyNumber;
    }
  }
  const auto size = static_cast<int32_t>(order->size());

  // A position taken in another order moves to the same record in this one.
  if (cursor.positioned && cursor.order != order_id) {
    // With key order {2, 1, 0}, a get first stands at place 0 on record 2. A step previous turns
    // that into physical place 2, then moves to 1, which is record 1.
    const std::vector<std::size_t>* old = &physical;
    if (cursor.order >= 0) {
      if (auto it = file.key_orders.find(cursor.order); it != file.key_orders.end())
        old = &it->second;
    }
    const auto old_size = static_cast<int32_t>(old->size());
    if (cursor.pos >= 0 && cursor.pos < old_size) {
      const std::size_t record = (*old)[static_cast<std::size_t>(cursor.pos)];
      const auto found = std::find(order->begin(), order->end(), record);
      // A record absent from the new order yields `size`, so next answers end of file and previous
      // reads the last entry.
      cursor.pos = static_cast<int32_t>(found - order->begin());
    } else {
      // Past either end there is no record to look up, so only the side is kept; the two orders
      // may differ in length.
      cursor.pos = cursor.pos < 0 ? -1 : size;
    }
  }

  switch (operation) {
    case btr::kOpGetFirst:
    case btr::kOpStepFirst:
      // On an empty order, first gives 0 and last gives -1; both count as beyond and answer end of
      // file.
      cursor.pos = 0;
      break;
    case btr::kOpGetLast:
    case btr::kOpStepLast:
      cursor.pos = size - 1;
      break;
    case btr::kOpGetNext:
    case btr::kOpStepNext:
      if (!cursor.positioned) return kStatusInvalidPositioning;
      // Stopping at `size` means repeated reads past the end do not pile up: a single previous
      // returns to the last record.
      cursor.pos = std::min(cursor.pos + 1, size);
      break;
    default:  // previous
      if (!cursor.positioned) return kStatusInvalidPositioning;
      cursor.pos = std::max(cursor.pos - 1, -1);
      break;
  }
  cursor.positioned = 1;
  cursor.order = order_id;
  const bool beyond = cursor.pos < 0 || cursor.pos >= size;
  if (beyond) cursor.pos = cursor.pos < 0 ? -1 : size;
  // Stored before the end, bad-record and short-buffer answers, so the position has moved even
  // when the call then fails.
  StoreCursor(pos_block, cursor);
  if (beyond) return btr::kStatusEndOfFile;

  const std::size_t record = (*order)[static_cast<std::size_t>(cursor.pos)];
  if (auto bad = file.bad_records.find(record); bad != file.bad_records.end()) return bad->second;
  // A key order may name an index that has no record; that is answered as an I/O error.
  if (record >= file.records.size()) return btr::kStatusIoError;
  const Bytes& bytes = file.records[record];
  const std::size_t n = std::min<std::size_t>(bytes.size(), *data_length);
  if (n > 0 && data_buffer != nullptr) std::memcpy(data_buffer, bytes.data(), n);
  *data_length = static_cast<uint32_t>(n);
  // A 10-byte record read with 4 bytes offered delivers its first 4, sets the length to 4 and
  // answers that the buffer is short.
  return n < bytes.size() ? btr::kStatusDataBufferShort : 0;
}

}  // namespace btrtest
