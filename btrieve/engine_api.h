// The Btrieve engine call BTRCALLID, its operation codes and statuses, and the seam that
// decides which engine answers the calls of this process.
//
// Every engine call of the system goes through BTRCALLID, to the engine that the front end made
// current at start-up: our own, which reads the data files directly (btrfile/default_engine.h),
// or the vendor's client library (vendor_library.h); tests use a scripted engine as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace btr {

inline constexpr std::size_t kPosBlockSize = 128;
inline constexpr std::size_t kClientIdSize = 16;
inline constexpr std::size_t kStatBufferSize = 1920;
inline constexpr std::size_t kKeyBufferSize = 256;

// Operation codes of the calls the system makes.
enum BtrOperation : uint16_t {
  kOpOpen = 0,
  kOpClose = 1,
  kOpGetNext = 6,
  kOpGetPrevious = 7,
  kOpGetFirst = 12,
  kOpGetLast = 13,
  kOpStat = 15,
  kOpStepNext = 24,
  kOpStepFirst = 33,
  kOpStepLast = 34,
  kOpStepPrevious = 35,
};

// Statuses that more than one layer names.
inline constexpr int16_t kStatusSuccess = 0;
inline constexpr int16_t kStatusInvalidOperation = 1;
inline constexpr int16_t kStatusIoError = 2;
inline constexpr int16_t kStatusFileNotOpen = 3;
inline constexpr int16_t kStatusBadKeyNumber = 6;
inline constexpr int16_t kStatusEndOfFile = 9;
inline constexpr int16_t kStatusInvalidFileName = 11;
inline constexpr int16_t kStatusFileNotFound = 12;
inline constexpr int16_t kStatusDataBufferShort = 22;
inline constexpr int16_t kStatusEngineInactive = 20;
inline constexpr int16_t kStatusNotBtrieveFile = 30;
inline constexpr int16_t kStatusPermissionError = 94;

// BTRCALLID as the vendor's client library exports it: operation, position block (128 bytes),
// data buffer, data length (in: size offered; out: bytes returned), key buffer, key length,
// key number, client identifier (16 bytes). Returns the status; 0 is success.
using BtrCallIdFunction = int16_t (*)(uint16_t operation, void* pos_block, void* data_buffer,
                                      uint32_t* data_length, void* key_buffer, uint8_t key_length,
                                      int8_t key_number, void* client_id);

// What an engine tells of an open file's format beyond what Stat gives, for the reports that
// machines read. The texts are the engine's own constants; empty where it does not know.
struct FileFormat {
  std::string_view family;   // "5.x" or "6.x"
  std::string_view version;  // "6.0", "6.1"
  uint16_t page_size = 0;
};

// An engine that answers BTRCALLID. Implementations must be safe to call from several threads
// at once, each thread with its own position blocks.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual int16_t Call(uint16_t operation, void* pos_block, void* data_buffer,
                       uint32_t* data_length, void* key_buffer, uint8_t key_length,
                       int8_t key_number, void* client_id) = 0;

  // The open of a file whose name is longer than the key buffer holds: the arguments of the
  // open call (the key buffer holding only the name's first characters) and the whole name
  // beside them. Cut, the name would open another file, or none. An engine that takes names
  // only through the key buffer, as the vendor's library does, refuses it with status 11
  // (invalid file name) and opens nothing; our own engine opens the file by the whole name.
  // Inline, as the whole interface is: an engine (btrfile/) needs no library of the access
  // layer to implement it.
  virtual int16_t OpenLongName(void* /*pos_block*/, void* /*data_buffer*/,
                               uint32_t* /*data_length*/, void* /*key_buffer*/,
                               uint8_t /*key_length*/, int8_t /*key_number*/, void* /*client_id*/,
                               std::string_view /*file_name*/) {
    return kStatusInvalidFileName;
  }

  // For an engine that nobody watches (our own): a retrieval whose caller keeps only the first
  // `keep` bytes of the record. Answers in `status` what Call would with a data buffer of
  // `offered` bytes and the same other arguments, but writes at most `keep` bytes of the
  // record, straight into `record`, and nothing there when the status is not 0. Returns false
  // when the engine offers no such call for `operation`; the caller then goes through Call.
  // `record` may be null when `keep` is 0.
  virtual bool RetrieveInto(uint16_t /*operation*/, void* /*pos_block*/, uint32_t /*offered*/,
                            void* /*record*/, uint32_t /*keep*/, void* /*key_buffer*/,
                            uint8_t /*key_length*/, int8_t /*key_number*/, void* /*client_id*/,
                            int16_t& /*status*/) {
    return false;
  }
  // Whether RetrieveInto is offered at all: the record reader then lets the engine write into
  // its record buffer.
  virtual bool RetrievesInto() const { return false; }

  // The format of the file open on `pos_block`, when the engine knows it (our own does); false
  // when it does not, or no file is open there. Reads nothing of the file.
  virtual bool DescribeFile(const void* /*pos_block*/, FileFormat& /*format*/) { return false; }
};

// The engine that BTRCALLID hands calls to. Before a front end made one current, every call is
// answered with status 20 (no engine): nothing is opened, and the check reports it.
Engine& CurrentEngine();

// Makes `engine` (not owned, must outlive its use) the current engine, and returns the one it
// replaces (nullptr for none); nullptr leaves no engine current. Front ends call it once at
// start-up and tests around a case; never while a check is running.
Engine* SetCurrentEngine(Engine* engine);

// The open of a name longer than the key buffer holds, to the current engine (see
// Engine::OpenLongName).
int16_t BtrOpenLongName(void* pos_block, void* data_buffer, uint32_t* data_length, void* key_buffer,
                        uint8_t key_length, int8_t key_number, void* client_id,
                        std::string_view file_name);

// Engine::DescribeFile of the current engine.
bool BtrDescribeFile(const void* pos_block, FileFormat& format);

// The one entry point of the engine for the rest of the system.
int16_t BTRCALLID(uint16_t operation, void* pos_block, void* data_buffer, uint32_t* data_length,
                  void* key_buffer, uint8_t key_length, int8_t key_number, void* client_id);

}  // namespace btr
