// The engine calls: open, close, stat, steps and the key operations, routed to the open file.
#include "btrfile/file_engine.h"

#include <cstring>
#include <string>

#include "btrfile/key_access.h"
#include "btrfile/open_file.h"
#include "platform/os_path.h"

namespace btrfile {
namespace {

// The handle in a position block: magic, then the slot index and its generation.
constexpr uint32_t kHandleMagic = 0x4B484342;  // "BCHK"
constexpr std::size_t kIndexOffset = 4;
constexpr std::size_t kGenerationOffset = 8;
constexpr int16_t kStatusFileTableFull = 86;

// The position block is the caller's memory and may hold anything: whatever it holds, the
// file table checks the handle before it is used.
bool ReadHandle(const void* pos_block, FileTable::Handle& handle) {
  if (pos_block == nullptr) return false;
  const auto* bytes = static_cast<const uint8_t*>(pos_block);
  uint32_t magic = 0;
  std::memcpy(&magic, bytes, sizeof magic);
  if (magic != kHandleMagic) return false;
  std::memcpy(&handle.index, bytes + kIndexOffset, sizeof handle.index);
  std::memcpy(&handle.generation, bytes + kGenerationOffset, sizeof handle.generation);
  return true;
}

void WriteHandle(void* pos_block, FileTable::Handle handle) {
  auto* bytes = static_cast<uint8_t*>(pos_block);
  std::memset(bytes, 0, btr::kPosBlockSize);
  std::memcpy(bytes, &kHandleMagic, sizeof kHandleMagic);
  std::memcpy(bytes + kIndexOffset, &handle.index, sizeof handle.index);
  std::memcpy(bytes + kGenerationOffset, &handle.generation, sizeof handle.generation);
}

}  // namespace

FileEngine::FileEngine() = default;
FileEngine::~FileEngine() = default;

std::size_t FileEngine::open_count() const {
  return files_.size();
}

int16_t FileEngine::Open(void* pos_block, void* key_buffer) {
  if (pos_block == nullptr || key_buffer == nullptr) return btr::kStatusInvalidOperation;
  // The name ends at its zero within the key buffer; the key length of an open says nothing.
  const auto* name = static_cast<const char*>(key_buffer);
  const void* end = std::memchr(name, 0, btr::kKeyBufferSize);
  if (end == nullptr || end == name) return btr::kStatusInvalidFileName;
  return OpenNamed(pos_block, std::string_view(name, static_cast<const char*>(end) - name));
}

int16_t FileEngine::OpenLongName(void* pos_block, void*, uint32_t*, void*, uint8_t, int8_t, void*,
                                 std::string_view file_name) {
  // The owner name is not checked here either (see Call).
  if (pos_block == nullptr || file_name.empty()) return btr::kStatusInvalidOperation;
  // A zero would end the name inside the system's open and name another file.
  if (file_name.find('\0') != std::string_view::npos) return btr::kStatusInvalidFileName;
  return OpenNamed(pos_block, file_name);
}

int16_t FileEngine::OpenNamed(void* pos_block, std::string_view name) {
  const std::string path = plat::OsPath(name);
  std::unique_ptr<OpenFile> file;
  if (const int16_t status = OpenFile::Open(path, file); status != btr::kStatusSuccess)
    return status;
  // A block can name one file: a block still naming an open file lets go of it first.
  Close(pos_block);
  FileTable::Handle handle;
  if (!files_.Add(file, handle)) return kStatusFileTableFull;
  WriteHandle(pos_block, handle);
  return btr::kStatusSuccess;
}

int16_t FileEngine::Close(void* pos_block) {
  FileTable::Handle handle;
  if (!ReadHandle(pos_block, handle) || !files_.Remove(handle)) return btr::kStatusFileNotOpen;
  std::memset(pos_block, 0, btr::kPosBlockSize);
  // A call still running on the file keeps it alive; it is released when that call ends.
  return btr::kStatusSuccess;
}

int16_t FileEngine::Call(uint16_t operation, void* pos_block, void* data_buffer,
                         uint32_t* data_length, void* key_buffer, uint8_t key_length,
                         int8_t key_number, void* /*client_id*/) {
  switch (operation) {
    case btr::kOpOpen:
      // The owner name in the data buffer is not checked: where a file keeps it is unknown.
      return Open(pos_block, key_buffer);
    case btr::kOpClose:
      return Close(pos_block);
    default:
      break;
  }
  FileTable::Handle handle;
  if (!ReadHandle(pos_block, handle)) return btr::kStatusFileNotOpen;
  const FileTable::Ref file = files_.Acquire(handle);
  if (!file) return btr::kStatusFileNotOpen;  // held, and no other call on it runs, until return
  switch (operation) {
    case btr::kOpStat:
      return file->Stat(data_buffer, data_length);
    case btr::kOpStepFirst:
    case btr::kOpStepNext:
    case btr::kOpStepPrevious:
    case btr::kOpStepLast:
      // Steps run in physical order; the key number is not theirs to use.
      return file->Step(operation, data_buffer, data_length);
    case btr::kOpGetFirst:
    case btr::kOpGetNext:
    case btr::kOpGetPrevious:
    case btr::kOpGetLast:
      return HandleKeyOperation(*file, operation, data_buffer, data_length, key_buffer, key_length,
                                key_number);
    default:
      return btr::kStatusInvalidOperation;
  }
}

bool FileEngine::DescribeFile(const void* pos_block, btr::FileFormat& format) {
  FileTable::Handle handle;
  if (!ReadHandle(pos_block, handle)) return false;
  const FileTable::Ref file = files_.Acquire(handle);
  if (!file) return false;
  const FileLayout& layout = file->layout();
  format.family = layout.is_6x() ? "6.x" : "5.x";
  // A 5.x file does not say which engine of the family made it.
  format.version = layout.family == Family::k60 ? "6.0" : layout.family == Family::k61 ? "6.1" : "";
  format.page_size = layout.page_size;
  return true;
}

bool FileEngine::WatchCandidates(const void* pos_block, CandidateWatcher* watcher) {
  FileTable::Handle handle;
  if (!ReadHandle(pos_block, handle)) return false;
  const FileTable::Ref file = files_.Acquire(handle);
  if (!file) return false;
  file->WatchCandidates(watcher);
  return true;
}

bool FileEngine::PlanKeyPieces(const void* pos_block, int key, unsigned pieces,
                               std::vector<IndexPlace>& places) {
  FileTable::Handle handle;
  if (!ReadHandle(pos_block, handle)) return false;
  const FileTable::Ref file = files_.Acquire(handle);
  return file && btrfile::PlanKeyPieces(*file, key, pieces, places);
}

bool FileEngine::LimitKeyWalk(const void* pos_block, int key, const IndexPlace* after,
                              const IndexPlace* last) {
  FileTable::Handle handle;
  if (!ReadHandle(pos_block, handle)) return false;
  const FileTable::Ref file = files_.Acquire(handle);
  return file && btrfile::LimitKeyWalk(*file, key, after, last);
}

bool FileEngine::KeyPieceFacts(const void* pos_block, IndexPieceFacts& facts) {
  FileTable::Handle handle;
  if (!ReadHandle(pos_block, handle)) return false;
  const FileTable::Ref file = files_.Acquire(handle);
  return file && btrfile::KeyPieceFacts(*file, facts);
}

bool FileEngine::RetrieveInto(uint16_t operation, void* pos_block, uint32_t offered, void* record,
                              uint32_t keep, void* key_buffer, uint8_t key_length,
                              int8_t key_number, void* /*client_id*/, int16_t& status) {
  bool by_key = false;
  switch (operation) {
    case btr::kOpStepFirst:
    case btr::kOpStepNext:
    case btr::kOpStepPrevious:
    case btr::kOpStepLast:
      break;
    case btr::kOpGetFirst:
    case btr::kOpGetNext:
    case btr::kOpGetPrevious:
    case btr::kOpGetLast:
      by_key = true;
      break;
    default:
      return false;
  }
  FileTable::Handle handle;
  if (!ReadHandle(pos_block, handle)) {
    status = btr::kStatusFileNotOpen;
    return true;
  }
  const FileTable::Ref file = files_.Acquire(handle);
  if (!file) {
    status = btr::kStatusFileNotOpen;
    return true;
  }
  uint8_t none = 0;  // a place for nothing: neither takes a null buffer with room offered
  void* const into = record != nullptr ? record : &none;
  uint32_t length = offered;
  status = by_key ? HandleKeyOperation(*file, operation, into, &length, key_buffer, key_length,
                                       key_number, keep)
                  : file->Step(operation, into, &length, keep);
  return true;
}

}  // namespace btrfile
