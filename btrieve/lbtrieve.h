// TBtrieve: one data file as the engine sees it, and its record retrievals.
//
// The only caller of BTRCALLID. Every status it does not accept becomes an EBtrieveException;
// the status of the failed call stays in Status until the next engine call. A file name longer
// than the engine's buffer holds (254 characters) is not cut: it goes whole to an engine that
// takes it (ours), and any other refuses it with status 11 before anything is opened.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "btrieve/engine_api.h"

namespace btr {

// Size of the temporary buffer a retrieval lends the engine, and the largest record length
// a retrieval accepts.
inline constexpr uint16_t MaxDataBuffer = 32767;

// DataBuffer is the file object's own, or lent by a reader derived from it (its record buffer),
// which then outlives the file being open.
struct DataBufferRelease {
  bool owned = true;
  void operator()(uint8_t* p) const {
    if (owned) delete[] p;
  }
};
using DataBlock = std::unique_ptr<uint8_t[], DataBufferRelease>;

// Statuses 0..255 that a retrieval takes as "no record" instead of as an error. A status
// outside 0..255 is never tolerated.
using ToleratedStatuses = std::bitset<256>;

class TBtrieve {
 public:
  TBtrieve();                                 // client id: "QX" + this thread's low 16 bits
  explicit TBtrieve(uint32_t client_number);  // bytes 12..15 := the number, low byte first
  explicit TBtrieve(const std::array<uint8_t, kClientIdSize>& client_id);
  virtual ~TBtrieve();  // Destroy: closes an open file first
  TBtrieve(const TBtrieve&) = delete;
  TBtrieve& operator=(const TBtrieve&) = delete;

  virtual void Open();
  virtual void Close();

  int16_t BtrCall(uint16_t operation, void* data_buffer, uint32_t& data_length, void* key_buffer,
                  uint8_t key_length, int8_t key_number);
  void CheckOpen() const;
  void CheckStatus() const;
  int32_t Stat();
  int32_t RecordCount();
  uint16_t KeyCount() const;

  // Retrievals: true when a record was read into DataBuffer, false at a tolerated status
  // (Status is 0 then and DataBuffer keeps its content).
  bool Retrieve(uint16_t operation, const ToleratedStatuses& tolerated);
  bool GetFirst();
  bool GetNext();
  bool GetPrev();
  bool GetLast();
  bool StepFirst();
  bool StepNext();
  bool StepPrev();
  bool StepLast();

  int32_t OpenMode = 0;
  std::string FileName;
  std::string Owner;
  int32_t Status = 0;
  std::array<uint8_t, kPosBlockSize> PosBlock{};
  bool Opened = false;
  uint16_t RecordLength = 0;
  bool VarLength = false;
  int32_t NumRecords = 0;
  std::array<uint8_t, kClientIdSize> ClientID{};
  int32_t KeyNumber = 0;
  std::array<uint8_t, kKeyBufferSize> KeyBuffer{};
  uint32_t KeyLength = 255;
  DataBlock DataBuffer;  // RecordLength bytes between Open and Close
  std::array<uint8_t, kStatBufferSize> StatBuffer{};
  // Bytes in DataBuffer, as Open made it. A later Stat may report another RecordLength; no
  // copy into or out of DataBuffer goes beyond this.
  std::size_t DataBufferSize = 0;

 protected:
  // Memory of at least `bytes` that Open may use as DataBuffer instead of its own, or null.
  // Offered only to an engine that retrieves straight into a record (RetrievesInto): a reader
  // that keeps a copy of DataBuffer after every read has it there already.
  virtual uint8_t* LendDataBuffer(std::size_t /*bytes*/) { return nullptr; }

 private:
  // After a retrieval's engine call: false at a tolerated status (Status 0 then), raises at
  // any other status but 0, true at 0.
  bool Retrieved(const ToleratedStatuses& tolerated);

  // The buffer a retrieval lends the engine (MaxDataBuffer bytes), made on the first
  // retrieval and reused by every later one.
  std::unique_ptr<uint8_t[]> retrieve_buffer_;
};

}  // namespace btr
