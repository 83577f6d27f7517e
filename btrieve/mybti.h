// TMyBTI: the record reader of the check. Reads a file record by record, by key or in
// physical order, forwards or backwards, keeping the record just read in RecBuf.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "btrieve/lbtrieve.h"

namespace btr {

// The file name of a new reader, "d:\merkon\dbfile\".
extern const std::string_view DefaultPath;

inline constexpr std::size_t kRecBufSize = 32536;

class TMyBTI : public TBtrieve {
 public:
  TMyBTI();
  ~TMyBTI() override;

  void Open() override;  // TBtrieve::Open, Reset, RecLen := RecordLength
  bool Reset();
  bool SelectKey(int n);
  // One record forwards or backwards; false at the end of the file. A record longer than
  // RecBuf is refused with status 22 before the engine is asked. When a read raises, RecNo
  // and Positioned keep their values.
  bool ReadNext();
  bool ReadPrev();
  std::string ErrorText() const;  // StatusErrorText(Status)

  bool Positioned = false;
  std::array<uint8_t, kRecBufSize> RecBuf{};
  int32_t RecLen = 0;
  bool Physical = false;
  int32_t RecNo = 0;

 protected:
  // RecBuf, when a record fits: with an engine that retrieves straight into DataBuffer, the
  // record then lands where KeepRecord would copy it.
  uint8_t* LendDataBuffer(std::size_t bytes) override;

 private:
  void CheckRecordFits();
  void KeepRecord();
};

}  // namespace btr
