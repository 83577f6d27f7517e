// Get First, Next, Previous and Last by key, along the key's index in the file (index_walk.h).
// The position belongs to the open file (its position block) alone and does not touch the
// physical step position. A key whose definition names no index page at all is read in an
// order built from the records instead, kept until close.
#include "btrfile/key_access.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "btrfile/index_walk.h"
#include "btrfile/key_order.h"
#include "btrfile/open_file.h"
#include "btrfile/page_cache.h"
#include "btrieve/engine_api.h"

namespace btrfile {

namespace {

// What the engine keeps of one key.
struct KeyIndex {
  bool built = false;
  // 0, or the status met while building; then every get of this key answers it until close,
  // as a damaged index would.
  int16_t status = 0;
  std::vector<RecordAddress> order;
};

}  // namespace

struct KeyState {
  std::vector<KeyIndex> keys;
  // The index pages the walks read, and the walk of the key that holds the position.
  std::unique_ptr<PageCache> pages;
  std::unique_ptr<IndexWalk> walk;
  // The get position: a key and, in a built order, a place in it. -1 is before the first
  // record and order.size() after the last, where a Get Next or Get Previous that ran off an
  // end left it.
  int key = -1;
  int64_t place = -1;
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

// The longest key value a file can define: a key buffer holds no more.
constexpr std::size_t kMaxKeyLength = 255;
// Index pages kept between gets: the path of a walk and the pages around it.
constexpr std::size_t kIndexCacheBytes = 8 * 1024 * 1024;

int16_t BuildIndex(OpenFile& file, const KeyDefinition& key, KeyIndex& index) {
  const FileLayout& layout = file.layout();
  // Damaged definitions can chain into one key of a hundred whole-record segments; its order
  // would hold that much per record. Such a key cannot be right: its gets answer damage.
  std::size_t key_length = 0;
  for (const KeySegment& s : key.segments) key_length += s.length;
  if (key_length > kMaxKeyLength) {
    index.built = true;
    index.status = btr::kStatusIoError;
    return index.status;
  }
  // Room for the records the FCR states, but never more than the file could hold.
  std::size_t expected = layout.record_count;
  if (layout.slot_length > 0)
    expected = std::min<uint64_t>(expected, layout.file_size / layout.slot_length);
  else
    expected = 0;
  KeyOrderBuilder builder(key, expected);
  // The chain pointers (previous, then next) sit after the fixed part; a definition that puts
  // them elsewhere is not followed and its duplicates stay in physical order.
  const uint32_t chain_at = key.duplicate_pointer_offset;
  const bool chain = KeyOrderBuilder::UsesChain(key) &&
                     chain_at >= uint32_t{layout.slot_prefix} + layout.record_length &&
                     chain_at + 8 <= layout.slot_length;
  bool too_short = false;
  int16_t status =
      file.ScanRecords(OpenFile::Parts::kFixedParts, [&](const OpenFile::ScannedRecord& r) {
        uint32_t next = kNoChainPointer;
        if (chain && r.slot.size() >= chain_at + 8)
          next = DecodeChainPointer(&r.slot[chain_at + 4]);
        if (builder.Add(r.address, r.record, next)) return true;
        too_short = true;
        return false;
      });
  if (status == btr::kStatusSuccess && too_short) status = btr::kStatusIoError;
  index.built = true;
  index.status = status;
  if (status == btr::kStatusSuccess) index.order = builder.Finish();
  return status;
}

// The key value of `record`, segment after segment, cut to `limit` bytes.
void CopyKeyValue(const KeyDefinition& key, std::span<const uint8_t> record, uint8_t* out,
                  std::size_t limit) {
  std::size_t at = 0;
  for (const KeySegment& s : key.segments) {
    if (at >= limit) return;
    const std::size_t n = std::min<std::size_t>(s.length, limit - at);
    // The order was built from this record, so its segments are inside it; checked anyway.
    if (std::size_t{s.offset} + n > record.size()) return;
    std::memcpy(out + at, record.data() + s.offset, n);
    at += n;
  }
}

}  // namespace

namespace {

// The record at `address` into the caller's buffers: the whole record, and its key value into
// the key buffer. 22 with the length needed when the buffer is too short.
int16_t Deliver(OpenFile& file, const KeyDefinition& key, RecordAddress address, void* data_buffer,
                uint32_t* data_length, void* key_buffer, uint8_t key_length) {
  std::span<const uint8_t> record;
  if (const int16_t read = file.RecordAt(address, record); read != btr::kStatusSuccess) return read;
  if (record.size() > *data_length) {
    *data_length = static_cast<uint32_t>(record.size());
    return btr::kStatusDataBufferShort;
  }
  if (!record.empty()) std::memcpy(data_buffer, record.data(), record.size());
  *data_length = static_cast<uint32_t>(record.size());
  if (key_buffer != nullptr)
    CopyKeyValue(key, record, static_cast<uint8_t*>(key_buffer),
                 std::min<std::size_t>(key_length, kMaxKeyBuffer));
  return btr::kStatusSuccess;
}

}  // namespace

int16_t HandleKeyOperation(OpenFile& file, uint16_t operation, void* data_buffer,
                           uint32_t* data_length, void* key_buffer, uint8_t key_length,
                           int8_t key_number) {
  if (operation != btr::kOpGetFirst && operation != btr::kOpGetLast &&
      operation != btr::kOpGetNext && operation != btr::kOpGetPrevious)
    return btr::kStatusInvalidOperation;
  const std::vector<KeyDefinition>& keys = file.layout().keys;
  if (key_number < 0 || static_cast<std::size_t>(key_number) >= keys.size())
    return btr::kStatusBadKeyNumber;
  if (data_length == nullptr || (data_buffer == nullptr && *data_length != 0))
    return btr::kStatusInvalidOperation;

  if (!file.key_state) {
    file.key_state.reset(new KeyState);
    file.key_state->keys.resize(keys.size());
  }
  KeyState& state = *file.key_state;
  KeyIndex& index = state.keys[static_cast<std::size_t>(key_number)];
  // Damage met while building answers every get of the key, positioned or not.
  if (index.built && index.status != btr::kStatusSuccess) return index.status;
  const bool from_end = operation == btr::kOpGetFirst || operation == btr::kOpGetLast;
  if (!from_end) {
    if (state.key < 0) return kStatusInvalidPosition;
    if (state.key != key_number) return kStatusDifferentKey;
  }
  RecordAddress address = 0;
  if (!index.built) {
    // Along the index. A walk of another key takes the position only once it has a record.
    if (!state.pages)
      state.pages = std::make_unique<PageCache>(file.page_source(), kIndexCacheBytes);
    std::unique_ptr<IndexWalk> fresh;
    IndexWalk* walk = state.walk.get();
    if (from_end && state.key != key_number) {
      fresh = std::make_unique<IndexWalk>(file, *state.pages, static_cast<std::size_t>(key_number));
      walk = fresh.get();
    }
    int16_t status = 0;
    switch (operation) {
      case btr::kOpGetFirst:
        status = walk->First(address);
        break;
      case btr::kOpGetLast:
        status = walk->Last(address);
        break;
      case btr::kOpGetNext:
        status = walk->Next(address);
        break;
      default:
        status = walk->Previous(address);
        break;
    }
    if (status == IndexWalk::kNoIndex) {
      BuildIndex(file, keys[static_cast<std::size_t>(key_number)], index);
    } else {
      if (status != btr::kStatusSuccess && status != btr::kStatusEndOfFile) return status;
      if (fresh) state.walk = std::move(fresh);
      state.key = key_number;
      if (status != btr::kStatusSuccess) return status;
      // The position moves onto the record even when it does not fit, as for step operations;
      // a record that cannot be read leaves it where it was.
      const int16_t delivered = Deliver(file, keys[static_cast<std::size_t>(key_number)], address,
                                        data_buffer, data_length, key_buffer, key_length);
      if (delivered != btr::kStatusSuccess && delivered != btr::kStatusDataBufferShort)
        state.walk->Undo();
      return delivered;
    }
  }
  if (index.status != btr::kStatusSuccess) return index.status;

  const auto count = static_cast<int64_t>(index.order.size());
  int64_t place = 0;
  switch (operation) {
    case btr::kOpGetFirst:
      place = 0;
      break;
    case btr::kOpGetLast:
      place = count - 1;
      break;
    case btr::kOpGetNext:
      place = std::min(state.place + 1, count);
      break;
    default:
      place = std::max<int64_t>(state.place - 1, -1);
      break;
  }
  if (place < 0 || place >= count) {
    // Off an end (or an empty order): a further Get Next or Previous in the same direction
    // answers 9 again, the opposite one comes back to the last record seen.
    state.key = key_number;
    state.place = std::clamp<int64_t>(place, -1, count);
    return btr::kStatusEndOfFile;
  }
  // The position moves onto the record even when it does not fit, as for step operations.
  const int16_t status = Deliver(file, keys[static_cast<std::size_t>(key_number)],
                                 index.order[static_cast<std::size_t>(place)], data_buffer,
                                 data_length, key_buffer, key_length);
  if (status == btr::kStatusSuccess || status == btr::kStatusDataBufferShort) {
    state.key = key_number;
    state.place = place;
  }
  return status;
}

}  // namespace btrfile
