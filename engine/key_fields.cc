// Key-field discovery: reading the key entries of the STAT buffer into KeyFields.
#include "engine/key_fields.h"

#include "platform/cp1251.h"

namespace engine {
namespace {

using plat::operator""_cp;

// Offsets into the STAT buffer; the kSpec ones count from the start of a key entry. Entry i starts
// at 16 + 16 * i, so the second one starts at 32 with its length at 34, and entry 119 ends exactly
// at byte 1920.
constexpr std::size_t kIndexCountAt = 4;
constexpr std::size_t kFirstKeySpecAt = 16;
constexpr std::size_t kKeySpecSize = 16;
constexpr std::size_t kSpecPositionAt = 0;
constexpr std::size_t kSpecLengthAt = 2;
constexpr std::size_t kSpecFlagsAt = 4;
constexpr std::size_t kSpecTypeAt = 10;
constexpr uint8_t kFlagSegmented = 0x10;

// Indexed by the type code, so the order is fixed; codes 12 and 13 hold the unknown name to keep
// 14 and 15 in place. TypeIsChecked compares these spellings, so a name changed here must change
// there too.
constexpr std::array<std::string_view, 16> kTypeNames = {
    "string",   "integer",  "float",           "date",          "time",    "decimal",
    "money",    "logical",  "numeric",         "bfloat",        "lstring", "zstring",
    "????????", "????????", "unsigned binary", "autoincrement",
};

// Bounds-checked little-endian reads of the STAT buffer; outside it reads as zero.
uint8_t Byte(const std::array<uint8_t, btr::kStatBufferSize>& b, std::size_t at) {
  return at < b.size() ? b[at] : 0;
}
uint16_t Word(const std::array<uint8_t, btr::kStatBufferSize>& b, std::size_t at) {
  return static_cast<uint16_t>(Byte(b, at) | (Byte(b, at + 1) << 8));
}

}  // namespace

std::string_view KeyTypeName(uint8_t code) {
  return code < kTypeNames.size() ? kTypeNames[code] : "????????";
}

// Types not listed here still get a table entry, but with Check 0.
bool TypeIsChecked(std::string_view type_name, const CheckSettings& settings) {
  if (type_name == "date") return settings.CheckDate;
  if (type_name == "time") return settings.CheckTime;
  if (type_name == "zstring") return settings.CheckZstring;
  if (type_name == "string") return settings.CheckString;
  if (type_name == "float") return settings.CheckFloat;
  return false;
}

bool IsNewOffset(const KeyFieldTable& table, uint16_t count, uint16_t offset) {
  // The second bound keeps the scan inside the array should `count` exceed its capacity.
  for (std::size_t j = 0; j < count && j < kKeyFieldCapacity; ++j)
    if (table.Offset[j] == offset) return false;
  return true;
}

void BuildKeyFields(const std::array<uint8_t, btr::kStatBufferSize>& stat,
                    const CheckSettings& settings, KeyFieldTable& table, uint16_t& count) {
  // Cleared in full, so that nothing of an earlier file stays above the new count.
  table.TypeName.fill({});
  table.Length.fill(0);
  table.Offset.fill(0);
  table.Check.fill(0);
  count = 0;
  const uint16_t indexes = Word(stat, kIndexCountAt);
  uint16_t keys = 0;
  for (std::size_t i = 0; i < kMaxKeySpecs; ++i) {
    const std::size_t spec = kFirstKeySpecAt + kKeySpecSize * i;
    const uint16_t length = Word(stat, spec + kSpecLengthAt);
    // The index count is of whole keys, not entries. With 2 indexes, the first of two segments,
    // `keys` goes 0, 1, 2 over three entries and the fourth is not taken.
    if (indexes <= keys || length == 0) break;
    const std::string_view type_name = KeyTypeName(Byte(stat, spec + kSpecTypeAt));
    // A position of 0 wraps to 65535; the field checks never read outside the record for it.
    const auto offset = static_cast<uint16_t>(Word(stat, spec + kSpecPositionAt) - 1);
    // The first entry at an offset wins: a later one there is dropped even if its length or type
    // differs.
    if (IsNewOffset(table, count, offset) && count < kKeyFieldCapacity) {
      table.Offset[count] = offset;
      table.Length[count] = length;
      table.TypeName[count] = type_name;
      table.Check[count] = TypeIsChecked(type_name, settings) ? 1 : 0;
      ++count;
    }
    // A set flag means that the key goes on in the next entry. Counted for dropped duplicates too,
    // or the loop would run past the last key.
    if ((Byte(stat, spec + kSpecFlagsAt) & kFlagSegmented) == 0) ++keys;
  }
}

std::vector<std::string> KeyFieldReport(const KeyFieldTable& table, uint16_t count,
                                        bool say_structure) {
  std::vector<std::string> lines;
  if (count == 0) return lines;
  lines.push_back(std::string("При чтении будем проверять "_cp) + std::to_string(count) +
                  std::string(" полей"_cp));
  if (!say_structure) return lines;
  // Fields are numbered from 1, while the offset is shown as stored, from 0.
  for (std::size_t j = 0; j < count; ++j) {
    std::string line(" Поле № "_cp);
    line += std::to_string(j + 1);
    line += " Смещение "_cp;
    line += std::to_string(table.Offset[j]);
    line += " Длина "_cp;
    line += std::to_string(table.Length[j]);
    line += " Тип "_cp;
    line += table.TypeName[j].view();
    line += table.Check[j] == 1 ? " будем проверять"_cp : " проверять не будем"_cp;
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace engine
