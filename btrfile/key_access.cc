// Get First, Next, Previous and Last by key, along the key's index in the file (index_walk.h).
// The position belongs to the open file (its position block) alone and does not touch the
// physical step position.
#include "btrfile/key_access.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "btrfile/index_walk.h"
#include "btrfile/open_file.h"
#include "btrfile/page_cache.h"
#include "btrfile/page_source.h"
#include "btrieve/engine_api.h"

namespace btrfile {

// The piece of a walk that the next Get First or Last of `key` begins (LimitKeyWalk).
struct KeyPiece {
  int key = -1;
  bool has_after = false, has_last = false;
  IndexPlace after, last;
  std::vector<uint64_t> entered;
  IndexWalk* walk = nullptr;  // the walk that began it
};

struct KeyState {
  // The walk of the key that holds the position (-1: none).
  std::unique_ptr<IndexWalk> walk;
  int key = -1;
  std::unique_ptr<KeyPiece> piece;
};

void KeyStateDeleter::operator()(KeyState* state) const {
  delete state;
}

namespace {

constexpr std::size_t kMaxKeyBuffer = 255;
// Get Next or Previous without a position from an earlier get, and with another key than the
// one that made the position.
constexpr int16_t kStatusInvalidPosition = 8;
constexpr int16_t kStatusDifferentKey = 7;

// The key value of `record`, segment after segment, cut to `limit` bytes.
void CopyKeyValue(const KeyDefinition& key, std::span<const uint8_t> record, uint8_t* out,
                  std::size_t limit) {
  std::size_t at = 0;
  for (const KeySegment& s : key.segments) {
    if (at >= limit) return;
    const std::size_t n = std::min<std::size_t>(s.length, limit - at);
    // The walk compared this record's key with its entry, so its segments are inside it;
    // checked anyway.
    if (std::size_t{s.offset} + n > record.size()) return;
    std::memcpy(out + at, record.data() + s.offset, n);
    at += n;
  }
}

// The record at `address` into the caller's buffers: the record (its first `keep` bytes), and
// its key value into the key buffer. 22 with the length needed when the buffer is too short.
int16_t Deliver(OpenFile& file, const IndexWalk& walk, const KeyDefinition& key,
                RecordAddress address, void* data_buffer, uint32_t* data_length, void* key_buffer,
                uint8_t key_length, uint32_t keep) {
  // A fixed-length record is the part of its slot that the walk has just read.
  std::span<const uint8_t> record = walk.record();
  if (file.layout().is_variable() || record.empty()) {
    if (const int16_t read = file.RecordAt(address, record); read != btr::kStatusSuccess)
      return read;
  }
  if (record.size() > *data_length) {
    *data_length = static_cast<uint32_t>(record.size());
    return btr::kStatusDataBufferShort;
  }
  if (const std::size_t n = std::min<std::size_t>(record.size(), keep); n > 0)
    std::memcpy(data_buffer, record.data(), n);
  *data_length = static_cast<uint32_t>(record.size());
  if (key_buffer != nullptr)
    CopyKeyValue(key, record, static_cast<uint8_t*>(key_buffer),
                 std::min<std::size_t>(key_length, kMaxKeyBuffer));
  return btr::kStatusSuccess;
}

}  // namespace

int16_t HandleKeyOperation(OpenFile& file, uint16_t operation, void* data_buffer,
                           uint32_t* data_length, void* key_buffer, uint8_t key_length,
                           int8_t key_number, uint32_t keep) {
  if (operation != btr::kOpGetFirst && operation != btr::kOpGetLast &&
      operation != btr::kOpGetNext && operation != btr::kOpGetPrevious)
    return btr::kStatusInvalidOperation;
  const std::vector<KeyDefinition>& keys = file.layout().keys;
  if (key_number < 0 || static_cast<std::size_t>(key_number) >= keys.size())
    return btr::kStatusBadKeyNumber;
  if (data_length == nullptr || (data_buffer == nullptr && *data_length != 0))
    return btr::kStatusInvalidOperation;

  if (!file.key_state) file.key_state.reset(new KeyState);
  KeyState& state = *file.key_state;
  const bool from_end = operation == btr::kOpGetFirst || operation == btr::kOpGetLast;
  if (!from_end) {
    if (state.key < 0) return kStatusInvalidPosition;
    if (state.key != key_number) return kStatusDifferentKey;
  }
  // Every page this get needs, index, data or variable, comes through the single pages.
  const PageSource::RandomReads random(file.page_source());
  // A walk of another key takes the position only once it has found a record or an end.
  std::unique_ptr<IndexWalk> fresh;
  IndexWalk* walk = state.walk.get();
  if (from_end && state.key != key_number) {
    fresh = std::make_unique<IndexWalk>(file, file.page_source().single_pages(),
                                        static_cast<std::size_t>(key_number));
    walk = fresh.get();
  }
  RecordAddress address = 0;
  int16_t status = 0;
  KeyPiece* const piece =
      from_end && state.piece && state.piece->key == key_number ? state.piece.get() : nullptr;
  if (piece != nullptr) {
    walk->EndAt(piece->has_last ? &piece->last : nullptr);
    piece->entered.clear();
    walk->LogEntered(&piece->entered);
    piece->walk = walk;
  }
  switch (operation) {
    case btr::kOpGetFirst:
      status = piece != nullptr && piece->has_after ? walk->StartAfter(1, piece->after, address)
                                                    : walk->First(address);
      break;
    case btr::kOpGetLast:
      status = piece != nullptr && piece->has_after ? walk->StartAfter(-1, piece->after, address)
                                                    : walk->Last(address);
      break;
    case btr::kOpGetNext:
      status = walk->Next(address);
      break;
    default:
      status = walk->Previous(address);
      break;
  }
  // A key whose definition names no index page has lost its index.
  if (status == IndexWalk::kNoIndex) return btr::kStatusIoError;
  if (status != btr::kStatusSuccess && status != btr::kStatusEndOfFile) return status;
  if (fresh) state.walk = std::move(fresh);
  state.key = key_number;
  if (status != btr::kStatusSuccess) return status;
  // The position moves onto the record even when it does not fit, as for step operations; a
  // record that cannot be read leaves it where it was.
  const int16_t delivered =
      Deliver(file, *state.walk, keys[static_cast<std::size_t>(key_number)], address, data_buffer,
              data_length, key_buffer, key_length, keep);
  if (delivered != btr::kStatusSuccess && delivered != btr::kStatusDataBufferShort)
    state.walk->Undo();
  return delivered;
}

bool PlanKeyPieces(OpenFile& file, int key, unsigned pieces, std::vector<IndexPlace>& places) {
  if (key < 0 || static_cast<std::size_t>(key) >= file.layout().keys.size()) return false;
  const PageSource::RandomReads random(file.page_source());
  IndexWalk walk(file, file.page_source().single_pages(), static_cast<std::size_t>(key));
  return walk.Plan(pieces, places);
}

bool LimitKeyWalk(OpenFile& file, int key, const IndexPlace* after, const IndexPlace* last) {
  if (key == -1 && after == nullptr && last == nullptr) {
    // No piece any more: the walks are whole again.
    if (!file.key_state) return true;
    if (file.key_state->walk) {
      file.key_state->walk->LogEntered(nullptr);
      file.key_state->walk->EndAt(nullptr);
    }
    file.key_state->piece.reset();
    return true;
  }
  if (key < 0 || static_cast<std::size_t>(key) >= file.layout().keys.size()) return false;
  if (!file.key_state) file.key_state.reset(new KeyState);
  // The walk that began the piece before would log into the piece let go here.
  if (file.key_state->walk) {
    file.key_state->walk->LogEntered(nullptr);
    file.key_state->walk->EndAt(nullptr);
  }
  auto piece = std::make_unique<KeyPiece>();
  piece->key = key;
  if ((piece->has_after = after != nullptr)) piece->after = *after;
  if ((piece->has_last = last != nullptr)) piece->last = *last;
  file.key_state->piece = std::move(piece);
  return true;
}

bool KeyPieceFacts(OpenFile& file, IndexPieceFacts& facts) {
  if (!file.key_state || !file.key_state->piece) return false;
  const KeyState& state = *file.key_state;
  const KeyPiece& piece = *state.piece;
  // The walk that began the piece holds the position, unless it failed before it took it.
  if (piece.walk == nullptr || piece.walk != state.walk.get()) return false;
  const IndexWalk& walk = *state.walk;
  facts.ended_at_place = walk.ended_at_place();
  facts.leaf_depth = walk.leaf_depth();
  facts.record_limit = file.layout().record_count;
  facts.pages = piece.entered;
  return true;
}

}  // namespace btrfile
