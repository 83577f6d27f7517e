// TMyBTI: reading a file record by record for the check.
#include "btrieve/mybti.h"

#include <algorithm>
#include <cstring>

#include "btrieve/status_text.h"

namespace btr {

const std::string_view DefaultPath = "d:\\merkon\\dbfile\\";

namespace {

// Key numbers above this choose physical order.
constexpr int kLastKeyNumber = 900;

// RecNo counts records; a damaged record count must not make the arithmetic undefined.
int32_t Wrapped(int64_t value) {
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

}  // namespace

TMyBTI::TMyBTI() {
  Owner = "kav31427";
  FileName = std::string(DefaultPath);
}

TMyBTI::~TMyBTI() = default;

void TMyBTI::Open() {
  TBtrieve::Open();
  Reset();
  RecLen = RecordLength;
}

bool TMyBTI::Reset() {
  Positioned = false;
  RecNo = 0;
  return true;
}

bool TMyBTI::SelectKey(int n) {
  Physical = n > kLastKeyNumber;
  if (n <= kLastKeyNumber) KeyNumber = n;
  return true;
}

void TMyBTI::CheckRecordFits() {
  // Refused rather than cut: a check that copied only part of a record would test fields
  // that are not there.
  CheckOpen();
  if (RecLen > static_cast<int32_t>(kRecBufSize)) {
    Status = kStatusDataBufferShort;
    CheckStatus();
  }
}

uint8_t* TMyBTI::LendDataBuffer(std::size_t bytes) {
  return bytes <= kRecBufSize ? RecBuf.data() : nullptr;
}

void TMyBTI::KeepRecord() {
  // DataBuffer may be RecBuf itself: the record is there already. Open lends it only when the
  // record length fits, and RecLen is the record length taken at that same Open.
  if (DataBuffer.get() == RecBuf.data()) return;
  const std::size_t length = std::min<std::size_t>(
      {static_cast<std::size_t>(std::max<int32_t>(RecLen, 0)), DataBufferSize, kRecBufSize});
  if (length > 0) std::memcpy(RecBuf.data(), DataBuffer.get(), length);
}

bool TMyBTI::ReadNext() {
  CheckRecordFits();
  const bool read =
      Physical ? (Positioned ? StepNext() : StepFirst()) : (Positioned ? GetNext() : GetFirst());
  Positioned = true;
  if (read) {
    KeepRecord();
    RecNo = Wrapped(int64_t{RecNo} + 1);
  }
  return read;
}

bool TMyBTI::ReadPrev() {
  CheckRecordFits();
  const bool read =
      Physical ? (Positioned ? StepPrev() : StepLast()) : (Positioned ? GetPrev() : GetLast());
  if (!Positioned) RecNo = Wrapped(int64_t{RecordCount()} + 1);
  Positioned = true;
  if (read) {
    KeepRecord();
    RecNo = Wrapped(int64_t{RecNo} - 1);
  }
  return read;
}

std::string TMyBTI::ErrorText() const {
  return StatusErrorText(Status);
}

}  // namespace btr
