// The bytes of a data file in memory, with the places of its key definitions, index pages,
// entries and record slots, so that a test can damage a copy of a real file where it means to.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace keytest {

struct Image {
  std::vector<uint8_t> bytes;
  uint16_t page_size = 0;
  bool six = false;  // the 6.x family

  static Image Load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    Image image;
    image.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (image.bytes.size() < 0x4C) return image;
    image.six = image.bytes[0] == 'F' && image.bytes[1] == 'C';
    image.page_size = image.U16(8);
    return image;
  }
  bool Save(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
  }

  uint16_t U16(std::size_t at) const {
    return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
  }
  uint32_t U32(std::size_t at) const { return U16(at) | static_cast<uint32_t>(U16(at + 2)) << 16; }
  uint32_t Swapped(std::size_t at) const {
    return static_cast<uint32_t>(U16(at)) << 16 | U16(at + 2);
  }
  void PutU16(std::size_t at, uint16_t v) {
    bytes[at] = static_cast<uint8_t>(v), bytes[at + 1] = static_cast<uint8_t>(v >> 8);
  }
  void PutSwapped(std::size_t at, uint32_t v) {
    PutU16(at, static_cast<uint16_t>(v >> 16));
    PutU16(at + 2, static_cast<uint16_t>(v));
  }
  // A reference to an index page as the family writes it: 6.x a page reference typed 0x80 + key.
  void PutReference(std::size_t at, uint32_t page, int key) {
    if (!six) return PutSwapped(at, page);
    bytes[at] = static_cast<uint8_t>(page >> 16), bytes[at + 1] = static_cast<uint8_t>(0x80 + key);
    bytes[at + 2] = static_cast<uint8_t>(page), bytes[at + 3] = static_cast<uint8_t>(page >> 8);
  }
  uint32_t Reference(std::size_t at) const {
    if (!six) return Swapped(at);
    return static_cast<uint32_t>(bytes[at]) << 16 | bytes[at + 3] << 8 | bytes[at + 2];
  }

  // The current FCR, and the first definition of key k in it.
  std::size_t Fcr() const {
    if (!six) return 0;
    return U32(page_size + 4) > U32(4) ? page_size : 0;
  }
  std::size_t KeyDefinition(int k) const {
    if (!six) return 0x110 + 30 * static_cast<std::size_t>(k);  // one segment per key before k
    const std::size_t fcr = Fcr();
    return fcr + U16(fcr + U16(fcr + 0x78) + 2 * static_cast<std::size_t>(k));
  }
  uint16_t EntryLength(int k) const { return U16(KeyDefinition(k) + 0x0C); }
  uint16_t KeyLength(int k) const { return U16(KeyDefinition(k) + 0x0A); }

  // File offset of a page as references name it (6.x logical, through the current PAT).
  std::size_t Page(uint32_t number) const {
    if (!six) return static_cast<std::size_t>(number) * page_size;
    const std::size_t pat = U32(3 * page_size + 4) > U32(2 * page_size + 4) ? 3 : 2;
    const std::size_t entry = pat * page_size + 4 + 4 * static_cast<std::size_t>(number);
    const uint32_t physical =
        static_cast<uint32_t>(bytes[entry]) << 16 | bytes[entry + 3] << 8 | bytes[entry + 2];
    return static_cast<std::size_t>(physical) * page_size;
  }
  std::size_t Root(int k) const { return Page(Reference(KeyDefinition(k))); }
  uint16_t Count(std::size_t page) const { return U16(page + 6); }
  std::size_t Entry(std::size_t page, int k, int i) const {
    return page + 12 + static_cast<std::size_t>(i) * EntryLength(k);
  }
  // The child of entry i (i == count: the rightmost child), as a page offset.
  std::size_t Child(std::size_t page, int k, int i) const {
    return Page(Reference(i == Count(page) ? page + 8 : Entry(page, k, i)));
  }
  // The first record pointer of an entry, and the offset of that record's slot.
  std::size_t PointerAt(std::size_t entry, int k) const { return entry + 4 + KeyLength(k); }
  std::size_t Slot(uint32_t record_address) const {
    return Page(record_address / page_size) + record_address % page_size;
  }
};

}  // namespace keytest
