// Raw slot bytes of a record for the key order: its duplicate-chain pointers, which the whole
// record the caller sees does not carry.
#include <cstring>

#include "btrfile/byte_reader.h"
#include "btrfile/open_file.h"
#include "btrfile/physical_order.h"
#include "btrieve/engine_api.h"

namespace btrfile {

int16_t OpenFile::ReadSlotBytes(RecordAddress address, uint16_t offset, uint16_t length,
                                uint8_t* out) {
  uint32_t number = 0;
  uint16_t slot = 0;
  if (!order_->Split(address, number, slot)) return btr::kStatusIoError;
  if (std::size_t{offset} + length > layout_.slot_length) return btr::kStatusIoError;
  DataPage page;
  if (const int16_t status = order_->LoadDataPage(number, page); status != btr::kStatusSuccess)
    return status;
  // An address is its page's start plus the slot's offset in the page.
  const std::size_t at = static_cast<std::size_t>(address % layout_.page_size) + offset;
  std::span<const uint8_t> bytes;
  if (!ByteReader(page.bytes).Bytes(at, length, bytes)) return btr::kStatusIoError;
  if (length > 0) std::memcpy(out, bytes.data(), length);
  return btr::kStatusSuccess;
}

}  // namespace btrfile
