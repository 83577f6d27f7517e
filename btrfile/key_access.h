// Get First, Next, Previous and Last by key, along the indexes of an open file.
#pragma once

#include <cstdint>
#include <vector>

#include "btrfile/index_range.h"

namespace btrfile {

class OpenFile;

// What reading by key keeps per open file (the walk that holds the position); defined beside
// HandleKeyOperation.
struct KeyState;
struct KeyStateDeleter {
  void operator()(KeyState* state) const;
};

// Answers operations 12, 6, 7 and 13 for `file`. Same buffers and statuses as the engine call,
// except that of the record only its first `keep` bytes are written (`*data_length` still
// tells its whole length), as Engine::RetrieveInto asks. Not safe to run twice at once on one
// file: the engine serialises the calls on a file with the lock of its slot in the file table
// (file_table.h).
int16_t HandleKeyOperation(OpenFile& file, uint16_t operation, void* data_buffer,
                           uint32_t* data_length, void* key_buffer, uint8_t key_length,
                           int8_t key_number, uint32_t keep = UINT32_MAX);

// A walk by key in pieces, each on an open file of its own (index_range.h). The places that
// cut key `key`'s index into up to `pieces` pieces; false when it is not worth cutting.
bool PlanKeyPieces(OpenFile& file, int key, unsigned pieces, std::vector<IndexPlace>& places);
// The next Get First or Get Last by `key` begins after `after` (null: at that end), and the walk
// it begins ends with the entry at `last` (null: at the other end). False for a bad key number.
// Key -1 with neither place: no piece any more, the walks are whole again.
bool LimitKeyWalk(OpenFile& file, int key, const IndexPlace* after, const IndexPlace* last);
// What the walk begun so met since its first place; false when none was begun.
bool KeyPieceFacts(OpenFile& file, IndexPieceFacts& facts);

}  // namespace btrfile
