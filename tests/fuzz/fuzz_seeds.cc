// btrcheck-fuzz-seeds DIR: writes into the directory DIR small sound data files to start the
// fuzzers' corpus from: the shapes of the damage tests (5.x and 6.x, fixed and variable-length,
// typed, segmented, duplicate and null keys, ACS) in every page size they fit, empty, with a few
// records and with a few pages of them, and short variable parts, so that each seed stays a few
// pages long. Every seed carries an index per key; a few have indexes of three entries a page,
// so that a few records make a tree several levels deep.
//
// Beside them, the corners random mutation rarely finds from those: 5.x files with records on
// the deleted chain (one of them zero after its chain pointer), keys of the numeric, bfloat,
// float (negative values too) and 8-byte unsigned and signed types with records in both
// families, and variable parts of more than 64 fragments, one of those chains made to loop, and
// index trees that share a page between two keys or lead past the file. And the shapes that reach
// the walks' and the progress's rarer sides: more records than the FCR counts, or a count with its
// top bit set; a key without an index; keys of more than 255 bytes, numbered past 127, and with
// repeating duplicates; 5.x trees whose root is its own child, whose level mixes a leaf with an
// interior page, and 32 or 33 levels deep.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/btr_writer.h"
#include "tests/support/damage.h"

namespace {

using btrdamage::Bytes;
using btrdamage::Seg;

bool Write(const std::filesystem::path& path, const btrtest::FileSpec& spec,
           const std::vector<Bytes>& records) {
  std::string error;
  return btrtest::WriteBtrieveFile(path.string(), spec, records, nullptr, &error);
}

// Record i of the typed shape: a float, an 8-byte unsigned, a numeric of 6 digits, a 4-byte
// and an 8-byte bfloat, and a double, half of them negative, every fourth repeating the one
// before.
Bytes TypedRecord(uint64_t i) {
  const uint64_t v = i - i % 4 / 3;
  const bool negative = v % 2 == 1;
  Bytes r(48, 0);
  const float f = (negative ? -1.0f : 1.0f) * (static_cast<float>(v) * 1.25f + 0.5f);
  std::memcpy(r.data(), &f, 4);
  const uint64_t u = v * 0x0123456789ABCDEFull;
  std::memcpy(r.data() + 4, &u, 8);
  const std::string digits = std::to_string(100000 + v * 37 % 100000).substr(1);
  std::memcpy(r.data() + 12, digits.data(), 6);
  r[17] = static_cast<uint8_t>(negative ? 'J' + (v % 9) : 'A' + (v % 9));
  // Bfloat: mantissa bytes, the sign in bit 7 of the byte before the exponent; zero for v = 0.
  const uint8_t exponent = v == 0 ? 0 : static_cast<uint8_t>(0x81 + v % 20);
  r[18] = static_cast<uint8_t>(v * 13), r[19] = static_cast<uint8_t>(v * 7);
  r[20] = static_cast<uint8_t>((negative ? 0x80 : 0) | (v * 3 & 0x7F)), r[21] = exponent;
  for (int b = 0; b < 6; ++b) r[22 + b] = static_cast<uint8_t>(v * (b + 3));
  r[28] = static_cast<uint8_t>((negative ? 0x80 : 0) | (v & 0x7F)), r[29] = exponent;
  const double d = (negative ? -1e3 : 1e-3) * static_cast<double>(v);
  std::memcpy(r.data() + 30, &d, 8);
  for (std::size_t b = 38; b < r.size(); ++b) r[b] = static_cast<uint8_t>('a' + (v + b) % 26);
  return r;
}

// A 5.x page number or record pointer: two 16-bit little-endian words, high word first.
uint32_t Get5x(const Bytes& b, std::size_t at) {
  return static_cast<uint32_t>(btrdamage::U16(b, at)) << 16 | btrdamage::U16(b, at + 2);
}
void Put5x(Bytes& b, std::size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 16), b[at + 1] = static_cast<uint8_t>(v >> 24);
  b[at + 2] = static_cast<uint8_t>(v), b[at + 3] = static_cast<uint8_t>(v >> 8);
}
void Put16(Bytes& b, std::size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v), b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// Records counted other than the file holds them, index trees whose shape the walks refuse,
// and keys without an index or too long for one: a pass needs more records than a progress
// report's step for the first, and 5.x index pages (own number at 0, entry count at 6, the
// rightmost child at 8, entries from 12, each child first) are rewritten in place for the
// trees.
int CountAndIndexSeeds(const std::filesystem::path& dir) {
  using btrtest::Format;
  int written = 0;
  // More records than the FCR counts (one), and a count whose top bit is set (taken as
  // negative), in both families.
  for (Format format : {Format::k5x, Format::k60}) {
    for (int64_t count : {int64_t{1}, int64_t{-16}}) {
      btrtest::FileSpec spec;
      spec.format = format, spec.page_size = 1024, spec.record_length = 16;
      spec.keys = {{{Seg(0, 4, 0x0100, 1)}}};
      std::vector<Bytes> rs;
      for (uint64_t i = 0; i < 120; ++i) rs.push_back(btrdamage::TemplateRecord(i, 16, 0));
      spec.damage.record_count_delta = count - static_cast<int64_t>(rs.size());
      const std::string name = std::string("count-") + (format == Format::k5x ? "5x" : "60") +
                               (count < 0 ? "-negative" : "-one");
      written += Write(dir / name, spec, rs);
    }
  }
  // A key with records but no index (its root none), in both families.
  for (Format format : {Format::k5x, Format::k60}) {
    btrtest::FileSpec spec;
    spec.format = format, spec.page_size = 512, spec.record_length = 16;
    spec.keys = {{{Seg(0, 4, 0x0100, 1)}}, {{Seg(4, 4, 0x0101, 0)}}};
    std::vector<Bytes> rs;
    for (uint64_t i = 0; i < 20; ++i) rs.push_back(btrdamage::TemplateRecord(i, 16, 0));
    const std::string name = std::string("no-index-") + (format == Format::k5x ? "5x" : "60");
    const std::filesystem::path path = dir / name;
    if (!Write(path, spec, rs)) continue;
    Bytes image = btrdamage::ReadAll(path.string());
    // Key 1's definition, in each FCR (6.x keeps two and takes the one used last).
    const btrdamage::FileMap map = btrdamage::MapFile(image, 1);
    for (const uint64_t fcr : map.fcr_pages) {
      const uint64_t base = fcr * map.page_size;
      const uint64_t key1 =
          map.six ? base + btrdamage::U16(image, base + btrdamage::U16(image, base + 0x78) + 2)
                  : 0x110 + 30;
      std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(key1), 4, 0xFF);
    }
    written += btrdamage::WriteAll(path.string(), image);
  }
  // A key whose duplicates repeat in the index, an entry each, three records a value.
  {
    btrtest::FileSpec spec;
    spec.format = Format::k60, spec.page_size = 512, spec.record_length = 16;
    spec.keys = {{{Seg(0, 4, 0x0181, 1)}}};
    std::vector<Bytes> rs;
    for (uint64_t i = 0; i < 30; ++i) {
      Bytes r = btrdamage::TemplateRecord(i, 16, 0);
      r[0] = static_cast<uint8_t>(i / 3);
      rs.push_back(r);
    }
    written += Write(dir / "repeating-60", spec, rs);
  }
  // 129 keys, each named by a table (moved to the free half of the FCRs) that leads to key 0's
  // definition: more keys than an index page's type can tell apart.
  {
    btrtest::FileSpec spec;
    spec.format = Format::k60, spec.page_size = 4096, spec.record_length = 16;
    spec.keys = {{{Seg(0, 4, 0x0100, 1)}}};
    std::vector<Bytes> rs;
    for (uint64_t i = 0; i < 10; ++i) rs.push_back(btrdamage::TemplateRecord(i, 16, 0));
    const std::filesystem::path path = dir / "many-keys-60";
    if (Write(path, spec, rs)) {
      Bytes image = btrdamage::ReadAll(path.string());
      constexpr uint16_t kKeys = 129, kTable = 0x800;
      for (const uint64_t base : {uint64_t{0}, uint64_t{4096}}) {
        const uint16_t first = btrdamage::U16(image, base + btrdamage::U16(image, base + 0x78));
        Put16(image, base + 0x14, kKeys);
        image[base + 0x76] = static_cast<uint8_t>(kKeys);
        Put16(image, base + 0x78, kTable);
        for (uint16_t k = 0; k < kKeys; ++k) Put16(image, base + kTable + 2u * k, first);
      }
      written += btrdamage::WriteAll(path.string(), image);
    }
  }
  // A key of two segments of 150 bytes: longer than an index key may be.
  {
    btrtest::FileSpec spec;
    spec.format = Format::k60, spec.page_size = 1024, spec.record_length = 300;
    spec.keys = {{{Seg(0, 150, 0x0110, 0), Seg(150, 150, 0x0100, 0)}}};
    std::vector<Bytes> rs;
    for (uint64_t i = 0; i < 6; ++i) rs.push_back(btrdamage::TemplateRecord(i, 300, 0));
    written += Write(dir / "long-key-60", spec, rs);
  }
  // 5.x trees of three entries a page, key 0 an integer: its root led back to itself from its
  // rightmost child; a root of one entry whose first child is a leaf of the level below the
  // other (cut to one entry, as is that other); 32 pages of no entries, each the rightmost
  // child of the one before; 33 pages of one entry each leading to the next.
  btrtest::FileSpec spec;
  spec.format = Format::k5x, spec.page_size = 512, spec.record_length = 16;
  spec.keys = {{{Seg(0, 4, 0x0100, 1)}}};
  spec.index_page_entries = 3;
  std::vector<Bytes> rs;
  for (uint64_t i = 0; i < 120; ++i) rs.push_back(btrdamage::TemplateRecord(i, 16, 0));
  const std::filesystem::path tree = dir / "tree-5x";
  btrtest::WriteReport report;
  std::string error;
  if (!btrtest::WriteBtrieveFile(tree.string(), spec, rs, &report, &error) ||
      report.indexes.empty() || report.indexes[0].levels < 3)
    return written;
  ++written;
  const Bytes image = btrdamage::ReadAll(tree.string());
  const std::size_t size = spec.page_size;
  const uint32_t root = Get5x(image, 0x110);
  const uint16_t entry = btrdamage::U16(image, 0x110 + 0x0C);
  const auto at = [&](uint32_t page, std::size_t offset) { return page * size + offset; };
  {
    Bytes cycle = image;
    Put5x(cycle, at(root, 8), root);
    written += btrdamage::WriteAll((dir / "tree-5x-root-below-itself").string(), cycle);
  }
  {
    Bytes mixed = image;
    const uint32_t other = Get5x(image, at(root, 8));
    uint32_t leaf = Get5x(image, at(other, 12));
    while (Get5x(image, at(leaf, 8)) != 0xFFFFFFFF) leaf = Get5x(image, at(leaf, 12));
    Put16(mixed, at(root, 6), 1);
    Put5x(mixed, at(root, 12), leaf);
    Put16(mixed, at(leaf, 6), 1);
    Put16(mixed, at(other, 6), 1);
    written += btrdamage::WriteAll((dir / "tree-5x-leaf-beside-interior").string(), mixed);
  }
  // The chains take the root and the pages after page 0 in file order.
  std::vector<uint32_t> chain{root};
  for (uint32_t p = 1; chain.size() < 34 && p * size < image.size(); ++p)
    if (p != root) chain.push_back(p);
  if (chain.size() == 34) {
    for (const uint16_t entries : {uint16_t{0}, uint16_t{1}}) {
      Bytes deep = image;
      for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
        const uint32_t page = chain[i];
        std::fill_n(deep.begin() + static_cast<std::ptrdiff_t>(at(page, 0)), 12 + entry, 0);
        Put5x(deep, at(page, 0), page);
        Put16(deep, at(page, 6), entries);
        Put5x(deep, at(page, 8), chain[i + 1]);
        if (entries == 1) Put5x(deep, at(page, 12), chain[i + 1]);
      }
      const std::string name = entries == 0 ? "tree-5x-32-empty-levels" : "tree-5x-33-levels";
      written += btrdamage::WriteAll((dir / name).string(), deep);
    }
  }
  return written;
}

int CornerSeeds(const std::filesystem::path& dir) {
  using btrtest::Format;
  int written = 0;
  // 5.x with deleted records, fixed and variable-length, in two page sizes.
  for (const btrdamage::Template& t : btrdamage::Templates()) {
    if (t.shape.format != Format::k5x) continue;
    for (uint16_t page_size : {512, 2048}) {
      btrtest::FileSpec spec = t.shape;
      spec.page_size = page_size;
      std::vector<Bytes> rs;
      for (std::size_t i = 0; i < 40; ++i)
        rs.push_back(btrdamage::TemplateRecord(i, spec.record_length, t.max_var > 0 ? 200 : 0));
      for (uint64_t d = 1; d < rs.size(); d += 4) spec.deleted.push_back(d);
      // A deleted slot whose bytes after its chain pointer are zero, then sound records.
      std::fill(rs[6].begin() + 4, rs[6].begin() + spec.record_length, 0);
      spec.deleted.push_back(6);
      const std::string name = std::string(t.name) + "-deleted-" + std::to_string(page_size);
      written += Write(dir / name, spec, rs);
    }
  }
  // Typed keys, each with duplicates, in both families and three page sizes.
  for (Format format : {Format::k5x, Format::k60, Format::k61}) {
    for (uint16_t page_size : {512, 1024, 4096}) {
      btrtest::FileSpec spec;
      spec.format = format, spec.page_size = page_size, spec.record_length = 48;
      spec.keys = {{{Seg(0, 4, 0x0101, 2)}},
                   {{Seg(4, 8, 0x0101, 14)}},
                   {{Seg(12, 6, 0x0101, 8)}},
                   {{Seg(18, 4, 0x0101, 9)}},
                   {{Seg(22, 8, 0x0141, 9)}},
                   {{Seg(30, 8, 0x0101, 2)}},
                   {{Seg(12, 6, 0x0111, 8), Seg(0, 4, 0x0101, 2)}}};
      // Fewer keys where the FCR page would not hold all their definitions.
      if (format == Format::k5x || page_size == 512) spec.keys.resize(5);
      std::vector<Bytes> rs;
      for (uint64_t i = 0; i < 60; ++i) rs.push_back(TypedRecord(i));
      const std::string name = std::string("typed-") +
                               (format == Format::k5x   ? "5x"
                                : format == Format::k60 ? "60"
                                                        : "61") +
                               "-" + std::to_string(page_size);
      written += Write(dir / name, spec, rs);
    }
  }
  // The 8-byte field of the typed shape as a signed integer, rising and descending: the
  // structure check's walk orders such keys itself, apart from the comparator.
  for (Format format : {Format::k5x, Format::k60}) {
    btrtest::FileSpec spec;
    spec.format = format, spec.page_size = 512, spec.record_length = 48;
    spec.keys = {{{Seg(4, 8, 0x0101, 1)}}, {{Seg(4, 8, 0x0141, 1)}}};
    std::vector<Bytes> rs;
    for (uint64_t i = 0; i < 60; ++i) rs.push_back(TypedRecord(i));
    written +=
        Write(dir / (std::string("signed8-") + (format == Format::k5x ? "5x" : "60")), spec, rs);
  }
  // Index trees that the structure check refuses, from the 5.x typed file, whose keys have one
  // segment each (definitions of 30 bytes from 0x110, the root in the first 4): key 2's root
  // made key 0's (a page of another key's index), and key 1's made a page past the file.
  {
    const std::filesystem::path typed = dir / "typed-5x-512";
    Bytes image = btrdamage::ReadAll(typed.string());
    constexpr std::size_t kKey0 = 0x110, kKey1 = kKey0 + 30, kKey2 = kKey0 + 2 * 30;
    if (image.size() >= 512) {
      Bytes shared = image;
      std::copy(image.begin() + kKey0, image.begin() + kKey0 + 4, shared.begin() + kKey2);
      written += btrdamage::WriteAll((dir / "typed-5x-512-root-shared").string(), shared);
      Bytes past = image;
      const uint8_t far[4] = {0x00, 0x10, 0x00, 0x00};  // page 0x10000000, words swapped
      std::copy(far, far + 4, past.begin() + kKey1);
      written += btrdamage::WriteAll((dir / "typed-5x-512-root-past-the-end").string(), past);
    }
  }
  // Variable parts of more than 64 fragments (one per page of 512 bytes), and the same chain
  // led from its last fragment back to its first.
  for (Format format : {Format::k5x, Format::k60}) {
    btrtest::FileSpec spec;
    spec.format = format, spec.page_size = 512, spec.record_length = 16, spec.variable = true;
    spec.keys = {{{Seg(0, 4, 0x0100, 1)}}};
    std::vector<Bytes> rs;
    for (uint8_t i = 0; i < 3; ++i) {
      Bytes r(16, static_cast<uint8_t>('a' + i));
      r[0] = i, r[1] = r[2] = r[3] = 0;
      r.resize(16 + (i == 1 ? 36000 : 40), static_cast<uint8_t>(i + 1));
      rs.push_back(r);
    }
    const std::string name = std::string("long-chain-") + (format == Format::k5x ? "5x" : "60");
    const std::filesystem::path path = dir / name;
    if (!Write(path, spec, rs)) continue;
    ++written;
    Bytes image = btrdamage::ReadAll(path.string());
    const btrdamage::FileMap map = btrdamage::MapFile(image, 1);
    // The long record's fragments (its bytes are 2) in chain order, which is the order they
    // were written in; all but the last carry a pointer to the next.
    std::vector<btrdamage::FileMap::FragmentAt> chain;
    for (const auto& f : map.fragments)
      if (f.start + 4 < image.size() && image[f.start + 4] == 2) chain.push_back(f);
    if (chain.size() < 2) continue;
    const auto& first = chain.front();
    const auto& last = chain[chain.size() - 2];
    const Bytes pointer = btrdamage::VarPointerBytes(first.number, first.fragment);
    std::copy(pointer.begin(), pointer.end(),
              image.begin() + static_cast<std::ptrdiff_t>(last.start));
    written += btrdamage::WriteAll((dir / (name + "-loop")).string(), image);
  }
  written += CountAndIndexSeeds(dir);
  return written;
}

// Seeds whose last byte asks the fuzzers to run them grown as well (tests/fuzz/fuzz_image.h):
// 5.x files repeated past the read-ahead's chunks, fixed and variable-length; one whose 100
// records all hold the same impossible date (day 32 of month 13), repeated past the cap of
// logical errors; a 6.x file with its pages appended. And one larger file that is not grown.
int GrownSeeds(const std::filesystem::path& dir) {
  int written = 0;
  const auto write_asking = [&](const std::string& name, const btrtest::FileSpec& spec,
                                const std::vector<Bytes>& rs, uint8_t last) {
    const std::filesystem::path path = dir / name;
    if (!Write(path, spec, rs)) return;
    Bytes image = btrdamage::ReadAll(path.string());
    if (image.empty()) return;
    image.back() = last;
    written += btrdamage::WriteAll(path.string(), image);
  };
  for (const btrdamage::Template& t : btrdamage::Templates()) {
    std::vector<Bytes> rs;
    for (std::size_t i = 0; i < 40; ++i)
      rs.push_back(btrdamage::TemplateRecord(i, t.shape.record_length, t.max_var > 0 ? 200 : 0));
    const bool is_5x = t.shape.format == btrtest::Format::k5x;
    write_asking(std::string(t.name) + "-grown", t.shape, rs, is_5x ? 0x39 : 0x03);
  }
  btrtest::FileSpec spec;
  spec.format = btrtest::Format::k5x, spec.page_size = 512, spec.record_length = 8;
  spec.keys = {{{Seg(0, 4, 0x0101, 3)}}};
  const Bytes bad_date = {32, 13, 0xC4, 0x09, 'd', 'a', 't', 'e'};
  write_asking("bad-dates-past-the-cap", spec, std::vector<Bytes>(100, bad_date), 0x02);
  // Not grown: a 6.x file of 2 000 records, past the first chunk the open reads. Its passes by
  // key copy more slots out of the mapping than the file has pages, so that the physical pass
  // after them (--order all) copies its chunks out of the mapping too.
  spec.format = btrtest::Format::k60, spec.record_length = 16;
  spec.keys = {{{Seg(0, 4, 0x0100, 1)}}};
  std::vector<Bytes> many;
  for (uint32_t i = 0; i < 2000; ++i) {
    Bytes r(16, static_cast<uint8_t>(i));
    std::memcpy(r.data(), &i, 4);
    many.push_back(r);
  }
  written += Write(dir / "many-records-60", spec, many);
  return written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];  // made by the caller
  int written = 0;
  for (const btrdamage::Template& t : btrdamage::Templates()) {
    for (uint16_t page_size : {512, 1024, 2048, 4096}) {
      for (std::size_t records : {0, 3, 40}) {
        btrtest::FileSpec spec = t.shape;
        spec.page_size = page_size;
        std::vector<std::vector<uint8_t>> rs;
        const std::size_t max_var = t.max_var > 0 ? 300 : 0;
        for (std::size_t i = 0; i < records; ++i)
          rs.push_back(btrdamage::TemplateRecord(i, spec.record_length, max_var));
        const std::string name =
            std::string(t.name) + "-" + std::to_string(page_size) + "-" + std::to_string(records);
        std::string error;
        // A shape whose slot does not fit the page is left out.
        if (btrtest::WriteBtrieveFile((dir / name).string(), spec, rs, nullptr, &error)) ++written;
        spec.index_page_entries = 3;
        if (records == 40 && page_size == 1024 &&
            btrtest::WriteBtrieveFile((dir / (name + "-deep")).string(), spec, rs, nullptr, &error))
          ++written;
      }
    }
  }
  written += CornerSeeds(dir);
  written += GrownSeeds(dir);
  std::printf("%d seeds in %s\n", written, dir.c_str());
  return written > 0 ? 0 : 1;
}
