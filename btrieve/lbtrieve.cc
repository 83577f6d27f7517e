// TBtrieve: the engine calls for one data file, and the record retrievals.
#include "btrieve/lbtrieve.h"

#include <algorithm>
#include <cstring>

#include "btrieve/status_text.h"
#include "platform/system.h"

namespace btr {
namespace {

constexpr std::size_t kNameBufferSize = 256;
constexpr std::size_t kNameMaxChars = 254;

// Open mode 0 is sent as key number -32: the engine's read-only and other modes are offsets
// from -32 in that byte.
constexpr int32_t kOpenModeBias = 32;

constexpr std::size_t kStatRecordLength = 0;
constexpr std::size_t kStatIndexCount = 4;
constexpr std::size_t kStatRecordCount = 6;
constexpr std::size_t kStatFileFlags = 10;
constexpr uint8_t kFileFlagVariable = 0x01;

uint16_t ReadU16(const std::array<uint8_t, kStatBufferSize>& b, std::size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

uint32_t ReadU32(const std::array<uint8_t, kStatBufferSize>& b, std::size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// The file and owner names go to the engine zero-terminated in a 256-byte buffer, cut to
// their first 254 characters.
std::array<char, kNameBufferSize> NameBuffer(const std::string& name) {
  std::array<char, kNameBufferSize> buffer{};
  name.copy(buffer.data(), kNameMaxChars);
  return buffer;
}

// Every retrieval takes end of file as the end of the records.
const ToleratedStatuses& EndOfFileOnly() {
  static const ToleratedStatuses set = [] {
    ToleratedStatuses s;
    s.set(kStatusEndOfFile);
    return s;
  }();
  return set;
}

}  // namespace

TBtrieve::TBtrieve() {
  const auto thread_id = plat::CurrentThreadNumber();
  ClientID.fill(0);
  ClientID[12] = 'Q';
  ClientID[13] = 'X';
  ClientID[14] = static_cast<uint8_t>(thread_id & 0xFF);
  ClientID[15] = static_cast<uint8_t>((thread_id >> 8) & 0xFF);
}

TBtrieve::TBtrieve(uint32_t client_number) : TBtrieve() {
  for (int i = 0; i < 4; ++i) ClientID[12 + i] = static_cast<uint8_t>(client_number >> (8 * i));
}

TBtrieve::TBtrieve(const std::array<uint8_t, kClientIdSize>& client_id) : TBtrieve() {
  ClientID = client_id;
}

TBtrieve::~TBtrieve() {
  // A destructor cannot report a failed Close; the engine keeps its status to itself then.
  try {
    if (Opened) Close();
  } catch (...) {
  }
}

int16_t TBtrieve::BtrCall(uint16_t operation, void* data_buffer, uint32_t& data_length,
                          void* key_buffer, uint8_t key_length, int8_t key_number) {
  return BTRCALLID(operation, PosBlock.data(), data_buffer, &data_length, key_buffer, key_length,
                   key_number, ClientID.data());
}

void TBtrieve::CheckOpen() const {
  if (!Opened) throw EBtrieveException(kStatusFileNotOpen, FileName);
}

void TBtrieve::CheckStatus() const {
  if (Status != 0) throw EBtrieveException(Status, FileName);
}

void TBtrieve::Open() {
  if (Opened) return;
  std::array<char, kNameBufferSize> owner = NameBuffer(Owner);
  std::array<char, kNameBufferSize> name = NameBuffer(FileName);
  uint32_t data_length = static_cast<uint32_t>(strnlen(owner.data(), owner.size()) + 1);
  const auto key_number = static_cast<int8_t>(OpenMode - kOpenModeBias);
  if (FileName.size() > kNameMaxChars) {
    // Cut to the buffer, the name would open another file or none: the whole name goes beside
    // the buffer, to an engine that can take it.
    Status = BtrOpenLongName(PosBlock.data(), owner.data(), &data_length, name.data(), 1,
                             key_number, ClientID.data(), FileName);
  } else {
    Status = BtrCall(kOpOpen, owner.data(), data_length, name.data(), 1, key_number);
  }
  CheckStatus();
  Opened = true;
  Stat();
  DataBuffer.reset();
  DataBufferSize = 0;
  if (RecordLength > 0) {
    uint8_t* lent = CurrentEngine().RetrievesInto() ? LendDataBuffer(RecordLength) : nullptr;
    if (lent != nullptr)
      DataBuffer = DataBlock(lent, DataBufferRelease{false});
    else
      DataBuffer = DataBlock(new uint8_t[RecordLength](), DataBufferRelease{true});
    DataBufferSize = RecordLength;
  }
}

void TBtrieve::Close() {
  if (!Opened) return;
  uint8_t scratch[1] = {0};
  uint32_t data_length = 0;
  Status = BtrCall(kOpClose, scratch, data_length, KeyBuffer.data(), 0, 0);
  CheckStatus();
  Opened = false;
  DataBuffer.reset();
  DataBufferSize = 0;
}

int32_t TBtrieve::Stat() {
  CheckOpen();
  uint32_t data_length = kStatBufferSize;
  KeyLength = 255;
  Status = BtrCall(kOpStat, StatBuffer.data(), data_length, KeyBuffer.data(), 255, 0);
  CheckStatus();
  RecordLength = ReadU16(StatBuffer, kStatRecordLength);
  VarLength = (StatBuffer[kStatFileFlags] & kFileFlagVariable) != 0;
  NumRecords = static_cast<int32_t>(ReadU32(StatBuffer, kStatRecordCount));
  return NumRecords;
}

int32_t TBtrieve::RecordCount() {
  return Stat();
}

uint16_t TBtrieve::KeyCount() const {
  return ReadU16(StatBuffer, kStatIndexCount);
}

bool TBtrieve::Retrieve(uint16_t operation, const ToleratedStatuses& tolerated) {
  CheckOpen();
  if (RecordLength > MaxDataBuffer) {
    Status = kStatusDataBufferShort;
    CheckStatus();
  }
  const std::size_t fixed = std::min<std::size_t>(RecordLength, DataBufferSize);
  // Our own engine writes the fixed part straight into DataBuffer: nobody sees the buffer a
  // retrieval would lend it, and DataBuffer ends holding what it would take from that buffer.
  int16_t status = 0;
  if (CurrentEngine().RetrieveInto(operation, PosBlock.data(), MaxDataBuffer, DataBuffer.get(),
                                   static_cast<uint32_t>(fixed), KeyBuffer.data(),
                                   static_cast<uint8_t>(KeyLength), static_cast<int8_t>(KeyNumber),
                                   ClientID.data(), status)) {
    Status = status;
    return Retrieved(tolerated);
  }
  // Made once and kept: this runs for every record read, and an allocation per record costs
  // more than the read. Zeroed once, so that comparing its bytes below reads only bytes set.
  if (!retrieve_buffer_) retrieve_buffer_ = std::make_unique<uint8_t[]>(MaxDataBuffer);
  uint8_t* const buffer = retrieve_buffer_.get();
  // The engine gets the buffer starting with DataBuffer. After a retrieval it mostly does
  // already, and comparing costs a fraction of copying; the engine sees the same bytes.
  if (fixed > 0 && std::memcmp(buffer, DataBuffer.get(), fixed) != 0)
    std::memcpy(buffer, DataBuffer.get(), fixed);
  uint32_t data_length = MaxDataBuffer;
  Status = BtrCall(operation, buffer, data_length, KeyBuffer.data(),
                   static_cast<uint8_t>(KeyLength), static_cast<int8_t>(KeyNumber));
  if (!Retrieved(tolerated)) return false;
  // Only the fixed part of a record reaches DataBuffer; a variable part is dropped.
  if (fixed > 0) std::memcpy(DataBuffer.get(), buffer, fixed);
  return true;
}

bool TBtrieve::Retrieved(const ToleratedStatuses& tolerated) {
  if (Status >= 0 && static_cast<std::size_t>(Status) < tolerated.size() &&
      tolerated.test(static_cast<std::size_t>(Status))) {
    Status = 0;
    return false;
  }
  CheckStatus();
  return true;
}

bool TBtrieve::GetFirst() {
  return Retrieve(kOpGetFirst, EndOfFileOnly());
}
bool TBtrieve::GetNext() {
  return Retrieve(kOpGetNext, EndOfFileOnly());
}
bool TBtrieve::GetPrev() {
  return Retrieve(kOpGetPrevious, EndOfFileOnly());
}
bool TBtrieve::GetLast() {
  return Retrieve(kOpGetLast, EndOfFileOnly());
}
bool TBtrieve::StepFirst() {
  return Retrieve(kOpStepFirst, EndOfFileOnly());
}
bool TBtrieve::StepNext() {
  return Retrieve(kOpStepNext, EndOfFileOnly());
}
bool TBtrieve::StepPrev() {
  return Retrieve(kOpStepPrevious, EndOfFileOnly());
}
bool TBtrieve::StepLast() {
  return Retrieve(kOpStepLast, EndOfFileOnly());
}

}  // namespace btr
