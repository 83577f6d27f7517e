// Bounds-checked reads of little-endian and swapped values from bytes taken from a file.
//
// Every byte the engine takes from a data file goes through a ByteReader: a damaged file is the
// normal input of a checker, and a read past the end must cost a status, never a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace btrfile {

// A 4-byte page reference: [page bits 16-23][type][page bits 0-7][page bits 8-15].
struct PageReference {
  uint32_t page = 0;  // 24 bits
  uint8_t type = 0;
  bool none() const { return page == 0xFFFFFF; }
};

// A 4-byte variable pointer: [page bits 16-23][page bits 0-7][page bits 8-15][fragment].
struct VariablePointer {
  uint32_t page = 0;  // 24 bits
  uint8_t fragment = 0;
  bool none() const { return page == 0xFFFFFF; }
};

inline constexpr uint8_t kPageTypeData = 0x44;      // 'D'
inline constexpr uint8_t kPageTypeVariable = 0x56;  // 'V'
inline constexpr uint8_t kPageTypeAcs = 0x41;       // 'A'

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  std::size_t size() const { return bytes_.size(); }
  bool Has(std::size_t offset, std::size_t length) const {
    return offset <= bytes_.size() && length <= bytes_.size() - offset;
  }

  bool U8(std::size_t offset, uint8_t& out) const {
    if (!Has(offset, 1)) return false;
    out = bytes_[offset];
    return true;
  }
  bool U16(std::size_t offset, uint16_t& out) const {
    if (!Has(offset, 2)) return false;
    out = static_cast<uint16_t>(bytes_[offset] | bytes_[offset + 1] << 8);
    return true;
  }
  bool U32(std::size_t offset, uint32_t& out) const {
    if (!Has(offset, 4)) return false;
    out = static_cast<uint32_t>(bytes_[offset]) | static_cast<uint32_t>(bytes_[offset + 1]) << 8 |
          static_cast<uint32_t>(bytes_[offset + 2]) << 16 |
          static_cast<uint32_t>(bytes_[offset + 3]) << 24;
    return true;
  }
  // Two 16-bit little-endian words, high word first.
  bool Swapped32(std::size_t offset, uint32_t& out) const {
    uint16_t high = 0, low = 0;
    if (!U16(offset, high) || !U16(offset + 2, low)) return false;
    out = static_cast<uint32_t>(high) << 16 | low;
    return true;
  }
  bool PageRef(std::size_t offset, PageReference& out) const {
    if (!Has(offset, 4)) return false;
    out.page = static_cast<uint32_t>(bytes_[offset]) << 16 |
               static_cast<uint32_t>(bytes_[offset + 3]) << 8 | bytes_[offset + 2];
    out.type = bytes_[offset + 1];
    return true;
  }
  bool VarPointer(std::size_t offset, VariablePointer& out) const {
    if (!Has(offset, 4)) return false;
    out.page = static_cast<uint32_t>(bytes_[offset]) << 16 |
               static_cast<uint32_t>(bytes_[offset + 2]) << 8 | bytes_[offset + 1];
    out.fragment = bytes_[offset + 3];
    return true;
  }
  // The `length` bytes at `offset`, or an empty span with false.
  bool Bytes(std::size_t offset, std::size_t length, std::span<const uint8_t>& out) const {
    if (!Has(offset, length)) return false;
    out = bytes_.subspan(offset, length);
    return true;
  }

 private:
  std::span<const uint8_t> bytes_;
};

}  // namespace btrfile
