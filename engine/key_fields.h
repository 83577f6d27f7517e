// KeyFields: the typed fields that a file's key entries name, and their discovery
// from the STAT buffer of the open file.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "btrieve/engine_api.h"
#include "engine/check_settings.h"

namespace engine {

inline constexpr std::size_t kKeyFieldCapacity = 1000;
inline constexpr std::size_t kMaxKeySpecs = 119;  // what the 1920-byte STAT buffer holds

// A short string of at most N characters, held in place: discovery allocates nothing.
template <std::size_t N>
class ShortString {
 public:
  ShortString() = default;
  ShortString& operator=(std::string_view text) {
    size_ = static_cast<uint8_t>(std::min(text.size(), N));
    std::copy_n(text.data(), size_, data_.data());
    return *this;
  }
  std::string_view view() const { return {data_.data(), size_}; }
  bool operator==(std::string_view other) const { return view() == other; }

 private:
  std::array<char, N> data_{};
  uint8_t size_ = 0;
};

// Entries 1..count at indexes 0..count-1; entries above the count are empty and zero.
struct KeyFieldTable {
  std::array<ShortString<20>, kKeyFieldCapacity> TypeName;
  std::array<uint16_t, kKeyFieldCapacity> Length{};
  std::array<uint16_t, kKeyFieldCapacity> Offset{};  // 0-based: key position minus 1
  std::array<uint8_t, kKeyFieldCapacity> Check{};    // 1: tested in every record
};

// Type name of an extended data type code: "string", "integer", ..., "????????" for codes
// the table does not name.
std::string_view KeyTypeName(uint8_t code);

// Whether the settings ask to test a field of this type name.
bool TypeIsChecked(std::string_view type_name, const CheckSettings& settings);

// True when no entry 1..count has this offset.
bool IsNewOffset(const KeyFieldTable& table, uint16_t count, uint16_t offset);

// Rebuilds `table` and `count` from the key entries of a STAT buffer: distinct offsets
// in the order they first occur, segments of one key as separate entries, at most 119
// entries, an entry of length 0 ending the list.
void BuildKeyFields(const std::array<uint8_t, btr::kStatBufferSize>& stat,
                    const CheckSettings& settings, KeyFieldTable& table, uint16_t& count);

// The structure report: the count line (none for no entries) and, with SayStru, one line per
// entry.
std::vector<std::string> KeyFieldReport(const KeyFieldTable& table, uint16_t count,
                                        bool say_structure);

}  // namespace engine
