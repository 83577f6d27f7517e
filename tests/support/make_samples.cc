// btrcheck-make-samples DIR: writes the project's own small sample directory, files that show
// what a check reports: sound.dbt, logical.dbt (bad key values), damaged.dbt (a broken data
// page in the middle), badindex.dbt (sound data pages, a broken index page reference of key 1
// halfway through its order: a pass by key 1 fails where the physical pass reads everything),
// variable.dbt (5.x, variable-length) and notbtrieve.dbt (plain text). Every file carries an
// index for each of its keys.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "platform/cp1251.h"
#include "tests/support/btr_writer.h"

namespace {

using btrtest::FileSpec;
using btrtest::Format;

constexpr uint16_t kRecordLength = 64;
constexpr std::size_t kRecords = 300;
// Record layout of sound, logical and damaged files.
constexpr uint16_t kName = 0, kDate = 20, kTime = 24, kFloat = 28, kInteger = 36, kText = 40;

void PutDate(std::vector<uint8_t>& r, int day, int month, int year) {
  r[kDate] = static_cast<uint8_t>(day);
  r[kDate + 1] = static_cast<uint8_t>(month);
  r[kDate + 2] = static_cast<uint8_t>(year);
  r[kDate + 3] = static_cast<uint8_t>(year >> 8);
}

std::vector<uint8_t> SoundRecord(std::size_t i) {
  std::vector<uint8_t> r(kRecordLength, 0);
  const std::string name = plat::Utf8ToCp1251("Запись ") + std::to_string(1000 + i);
  std::memcpy(r.data() + kName, name.data(), name.size());
  PutDate(r, static_cast<int>(1 + i % 28), static_cast<int>(1 + i % 12),
          static_cast<int>(1990 + i % 30));
  r[kTime] = static_cast<uint8_t>(i % 100);         // hundredths
  r[kTime + 1] = static_cast<uint8_t>(i % 60);      // seconds
  r[kTime + 2] = static_cast<uint8_t>(i * 7 % 60);  // minutes
  r[kTime + 3] = static_cast<uint8_t>(i % 24);      // hours
  const double amount = static_cast<double>(i) * 1.25 - 40.0;
  std::memcpy(r.data() + kFloat, &amount, sizeof amount);
  const int32_t number = static_cast<int32_t>(i) * 3 - 100;
  std::memcpy(r.data() + kInteger, &number, sizeof number);
  const std::string text = "item " + std::to_string(i);
  std::memset(r.data() + kText, ' ', kRecordLength - kText);
  std::memcpy(r.data() + kText, text.data(), text.size());
  return r;
}

btrtest::SegmentSpec Segment(uint16_t offset, uint16_t length, uint16_t flags, uint8_t type) {
  btrtest::SegmentSpec s;
  s.offset = offset, s.length = length, s.flags = flags, s.type = type;
  return s;
}

FileSpec SoundSpec(uint16_t page_size) {
  FileSpec spec;
  spec.format = Format::k60;
  spec.page_size = page_size;
  spec.record_length = kRecordLength;
  spec.keys = {{{Segment(kName, 20, 0x0100, 11)}},
               {{Segment(kDate, 4, 0x0101, 3)}},
               {{Segment(kTime, 4, 0x0101, 4)}},
               {{Segment(kFloat, 8, 0x0101, 2)}},
               {{Segment(kInteger, 4, 0x0100, 1)}}};
  return spec;
}

bool Write(const std::filesystem::path& path, const FileSpec& spec,
           const std::vector<std::vector<uint8_t>>& records) {
  std::string error;
  if (btrtest::WriteBtrieveFile(path.string(), spec, records, nullptr, &error)) return true;
  std::fprintf(stderr, "%s: %s\n", path.string().c_str(), error.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);

  std::vector<std::vector<uint8_t>> sound;
  for (std::size_t i = 0; i < kRecords; ++i) sound.push_back(SoundRecord(i));
  bool ok = Write(dir / "sound.dbt", SoundSpec(4096), sound);

  // A handful of values that cannot be right, among sound ones.
  std::vector<std::vector<uint8_t>> logical = sound;
  PutDate(logical[10], 0, 5, 1999);
  PutDate(logical[20], 1, 13, 2000);
  logical[30][kTime + 3] = 24;
  logical[40][kName + 3] = 9;  // a control code before the terminator
  logical[50][kText + 2] = 7;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::memcpy(logical[60].data() + kFloat, &nan, sizeof nan);
  FileSpec logical_spec = SoundSpec(4096);
  logical_spec.keys = {{{Segment(kDate, 4, 0x0101, 3)}},
                       {{Segment(kTime, 4, 0x0101, 4)}},
                       {{Segment(kName, 20, 0x0100, 11)}},
                       {{Segment(kText, 10, 0x0101, 0)}},
                       {{Segment(kFloat, 8, 0x0101, 2)}}};
  ok = Write(dir / "logical.dbt", logical_spec, logical) && ok;

  // Small pages, so that the broken one sits in the middle of many.
  FileSpec damaged_spec = SoundSpec(1024);
  damaged_spec.damage.break_data_page = 12;
  ok = Write(dir / "damaged.dbt", damaged_spec, sound) && ok;

  // Small pages, so that key 1's index has several levels and the damage sits in the middle.
  FileSpec badindex_spec = SoundSpec(1024);
  badindex_spec.damage.index =
      btrtest::IndexDamage{btrtest::IndexFault::kChildOutside, 1, kRecords / 2};
  ok = Write(dir / "badindex.dbt", badindex_spec, sound) && ok;

  FileSpec variable_spec;
  variable_spec.format = Format::k5x;
  variable_spec.page_size = 1024;
  variable_spec.record_length = 24;
  variable_spec.variable = true;
  variable_spec.keys = {{{Segment(0, 4, 0x0100, 1)}}, {{Segment(4, 20, 0x0101, 11)}}};
  std::vector<std::vector<uint8_t>> variable;
  for (std::size_t i = 0; i < 200; ++i) {
    std::vector<uint8_t> r(24, 0);
    const int32_t id = static_cast<int32_t>(i);
    std::memcpy(r.data(), &id, sizeof id);
    const std::string name = "note " + std::to_string(i % 40);
    std::memcpy(r.data() + 4, name.data(), name.size());
    for (std::size_t j = 0; j < i * 13 % 1500; ++j) r.push_back(static_cast<uint8_t>('a' + j % 26));
    variable.push_back(std::move(r));
  }
  ok = Write(dir / "variable.dbt", variable_spec, variable) && ok;

  std::ofstream text(dir / "notbtrieve.dbt", std::ios::binary);
  for (int i = 0; i < 6; ++i) text << "This is a plain text file, not a Btrieve data file.\r\n";
  ok = static_cast<bool>(text) && ok;
  return ok ? 0 : 1;
}
