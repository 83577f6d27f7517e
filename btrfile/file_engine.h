// Our own engine: answers the engine calls by reading the data files directly, read-only.
//
// The position block of an open file holds a handle (a magic number, the file's slot and the
// slot's generation) that the engine's file table resolves without a lock. Many files may be
// open at once, each used from any thread through its own position block.
#pragma once

#include <cstdint>
#include <vector>

#include "btrfile/file_table.h"
#include "btrfile/index_range.h"
#include "btrfile/physical_order.h"
#include "btrieve/engine_api.h"

namespace btrfile {

class FileEngine final : public btr::Engine {
 public:
  FileEngine();
  ~FileEngine() override;

  int16_t Call(uint16_t operation, void* pos_block, void* data_buffer, uint32_t* data_length,
               void* key_buffer, uint8_t key_length, int8_t key_number, void* client_id) override;
  // Opens the file by the whole name, whatever its length up to the system's limit.
  int16_t OpenLongName(void* pos_block, void* data_buffer, uint32_t* data_length, void* key_buffer,
                       uint8_t key_length, int8_t key_number, void* client_id,
                       std::string_view file_name) override;

  // The steps and the gets by key, straight into the caller's record.
  bool RetrieveInto(uint16_t operation, void* pos_block, uint32_t offered, void* record,
                    uint32_t keep, void* key_buffer, uint8_t key_length, int8_t key_number,
                    void* client_id, int16_t& status) override;
  bool RetrievesInto() const override { return true; }

  // Family, version and page size from the file's layout.
  bool DescribeFile(const void* pos_block, btr::FileFormat& format) override;

  // Tells `watcher` (null: no one) of the candidate pages that the steps on the file of
  // `pos_block` load (OpenFile::WatchCandidates). False when the block names no open file.
  bool WatchCandidates(const void* pos_block, CandidateWatcher* watcher);

  // A walk by key in pieces on the file of `pos_block` (PlanKeyPieces, LimitKeyWalk and
  // KeyPieceFacts of key_access.h). False also when the block names no open file.
  bool PlanKeyPieces(const void* pos_block, int key, unsigned pieces,
                     std::vector<IndexPlace>& places);
  bool LimitKeyWalk(const void* pos_block, int key, const IndexPlace* after,
                    const IndexPlace* last);
  bool KeyPieceFacts(const void* pos_block, IndexPieceFacts& facts);

  // Files open now; for tests that check Close releases them.
  std::size_t open_count() const;

 private:
  int16_t Open(void* pos_block, void* key_buffer);
  int16_t OpenNamed(void* pos_block, std::string_view name);
  int16_t Close(void* pos_block);

  FileTable files_;
};

}  // namespace btrfile
