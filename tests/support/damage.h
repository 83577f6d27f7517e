// Damage for tests: sound Btrieve files written from a few templates (5.x fixed and variable,
// 6.0 and 6.1 with typed, segmented, duplicate and null keys), a map of where their parts lie
// (index pages among them), and seeded mutations aimed at those parts. Shared by the tests that
// drive damaged files through the file engine and through whole check runs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/btr_writer.h"

namespace btrdamage {

using Bytes = std::vector<uint8_t>;

// Whether the address sanitizer is on: the damage tests run fewer seeds under it, and set no
// limit on the address space, which its shadow memory needs. gcc names it with a macro, clang
// with a feature.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// ---------------------------------------------------------------------------------------------
// Mutations: byte patches, then an optional cut, then appended bytes. Spelled out so that a
// case found by a seed can be kept as it is.

struct Patch {
  uint64_t offset;
  Bytes bytes;
  // With bytes empty: `length` bytes copied from this offset of the sound file.
  uint64_t copy_from = 0;
  uint64_t length = 0;
};

struct Mutation {
  std::vector<Patch> patches;
  uint64_t truncate_to = UINT64_MAX;
  Bytes append;
  std::string what;  // how the generator chose it, for the failure message

  Bytes Apply(const Bytes& sound) const {
    Bytes out = sound;
    for (const Patch& p : patches) {
      Bytes bytes = p.bytes;
      if (bytes.empty() && p.copy_from < sound.size())
        bytes.assign(sound.begin() + static_cast<std::ptrdiff_t>(p.copy_from),
                     sound.begin() + static_cast<std::ptrdiff_t>(
                                         std::min<uint64_t>(sound.size(), p.copy_from + p.length)));
      for (std::size_t i = 0; i < bytes.size(); ++i)
        if (p.offset + i < out.size()) out[p.offset + i] = bytes[i];
    }
    if (truncate_to < out.size()) out.resize(truncate_to);
    out.insert(out.end(), append.begin(), append.end());
    return out;
  }
  std::string Describe() const {
    std::ostringstream s;
    s << what << " {";
    for (const Patch& p : patches) {
      s << " @0x" << std::hex << p.offset << ":";
      if (p.bytes.empty()) s << " copy of 0x" << p.length << " bytes at 0x" << p.copy_from;
      for (uint8_t b : p.bytes) s << ' ' << std::hex << int{b};
      s << std::dec << ';';
    }
    if (truncate_to != UINT64_MAX) s << " cut to " << truncate_to << ';';
    if (!append.empty()) s << " append " << append.size() << " bytes;";
    s << " }";
    return s.str();
  }
};

inline Bytes Le16(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
}
inline Bytes Le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}
inline Bytes PageRefBytes(uint32_t page, uint8_t type) {
  return {static_cast<uint8_t>(page >> 16), type, static_cast<uint8_t>(page),
          static_cast<uint8_t>(page >> 8)};
}
inline Bytes VarPointerBytes(uint32_t page, uint8_t fragment) {
  return {static_cast<uint8_t>(page >> 16), static_cast<uint8_t>(page),
          static_cast<uint8_t>(page >> 8), fragment};
}

// Where the parts of a sound file are, found from its bytes the way the format lays them out.
struct FileMap {
  bool six = false;
  uint32_t page_size = 0;
  uint32_t slot_length = 0;
  uint32_t slots_per_page = 0;
  uint64_t pages = 0;
  std::vector<uint64_t> fcr_pages, pat_pages, data_pages, variable_pages;
  std::vector<uint64_t> key_definitions;  // file offsets of the 30-byte definitions
  struct FragmentAt {
    uint64_t page;    // physical
    uint32_t number;  // as a variable pointer names the page
    uint8_t fragment;
    uint64_t entry_at;  // file offset of its directory entry
    uint64_t start;     // file offset of the fragment
  };
  std::vector<FragmentAt> fragments;
  struct IndexPageAt {
    uint64_t page;  // physical
    uint32_t entry_length;
  };
  std::vector<IndexPageAt> index_pages;
};

inline uint16_t U16(const Bytes& b, uint64_t at) {
  return at + 2 <= b.size() ? static_cast<uint16_t>(b[at] | b[at + 1] << 8) : 0;
}

inline FileMap MapFile(const Bytes& b, std::size_t segments) {
  FileMap m;
  m.six = b.size() > 1 && b[0] == 'F' && b[1] == 'C';
  m.page_size = U16(b, 8);
  if (m.page_size == 0) return m;
  m.slot_length = U16(b, 0x18);
  m.slots_per_page = m.slot_length ? (m.page_size - 6) / m.slot_length : 0;
  m.pages = b.size() / m.page_size;
  m.fcr_pages = m.six ? std::vector<uint64_t>{0, 1} : std::vector<uint64_t>{0};
  for (uint64_t fcr : m.fcr_pages) {
    const uint64_t base = fcr * m.page_size;
    uint64_t first = 0x110;
    if (m.six) {
      const uint16_t table = U16(b, base + 0x78);
      first = table ? U16(b, base + table) : 0;
    }
    if (first == 0) continue;
    for (std::size_t s = 0; s < segments; ++s) m.key_definitions.push_back(base + first + 30 * s);
  }
  // Each key's first definition in page 0's FCR, which gives its index entry length.
  std::vector<uint64_t> key_firsts;
  const uint16_t keys = U16(b, 0x14);
  for (uint64_t k = 0, at = 0x110; k < keys && at + 30 <= m.page_size; ++k) {
    if (m.six) at = U16(b, U16(b, 0x78) + 2 * k);
    key_firsts.push_back(at);
    while (at + 30 <= m.page_size && (U16(b, at + 8) & 0x10)) at += 30;
    at += 30;
  }
  // 5.x index pages carry no type: they are the pages reached from the keys' roots.
  std::vector<bool> index_5x(m.pages, false);
  for (uint64_t first : key_firsts) {
    if (m.six) break;
    const uint32_t entry = U16(b, first + 0x0C);
    if (entry == 0) continue;
    std::vector<uint64_t> todo{uint64_t{U16(b, first)} << 16 | U16(b, first + 2)};
    while (!todo.empty()) {
      const uint64_t p = todo.back();
      todo.pop_back();
      const uint64_t base = p * m.page_size;
      if (p == 0 || p >= m.pages || index_5x[p] || (b[base + 5] & 0x80)) continue;
      index_5x[p] = true;
      m.index_pages.push_back({p, entry});
      const uint64_t n = std::min<uint64_t>(U16(b, base + 6), (m.page_size - 12) / entry);
      for (uint64_t i = 0; i <= n; ++i) {
        const uint64_t at = i == n ? base + 8 : base + 12 + i * entry;
        const uint64_t child = uint64_t{U16(b, at)} << 16 | U16(b, at + 2);
        if (child != 0xFFFFFFFF) todo.push_back(child);
      }
    }
  }
  static constexpr uint8_t kAcs5x[] = {0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xAC};
  for (uint64_t p = m.six ? 2 : 1; p < m.pages; ++p) {
    const uint64_t base = p * m.page_size;
    if (m.six && (p - 2) % (m.page_size / 4) < 2) {
      m.pat_pages.push_back(p);
      continue;
    }
    if (index_5x[p]) continue;
    if (m.six && b[base + 1] >= 0x80 && b[base + 1] - 0x80u < key_firsts.size()) {
      m.index_pages.push_back({p, U16(b, key_firsts[b[base + 1] - 0x80u] + 0x0C)});
      continue;
    }
    bool data = false, variable = false;
    uint32_t number = static_cast<uint32_t>(p);
    if (m.six) {
      data = b[base + 1] == 'D';
      variable = b[base + 1] == 'V';
      number = static_cast<uint32_t>(b[base] << 16 | b[base + 3] << 8 | b[base + 2]);
    } else if (!(p == 1 && std::equal(std::begin(kAcs5x), std::end(kAcs5x), b.begin() + base))) {
      data = (b[base + 5] & 0x80) != 0;
      variable = !data;
    }
    if (data) m.data_pages.push_back(p);
    if (!variable) continue;
    m.variable_pages.push_back(p);
    const uint32_t top = (m.page_size - 1) / 2;
    for (uint32_t f = 0; f < 254; ++f) {
      const uint64_t entry_at = base + 2 * (top - f);
      const uint16_t next = U16(b, entry_at - 2);
      const uint16_t entry = U16(b, entry_at);
      if (entry == 0xFFFF || next == 0xFFFF || 2 * (top - f) < 8) break;
      if (m.six || (entry & 0x8000))
        m.fragments.push_back(
            {p, number, static_cast<uint8_t>(f), entry_at, base + (entry & 0x7FFF)});
      if (2 * (top - f - 1) <= (next & 0x7FFFu)) break;  // the next entry is the free pointer
    }
  }
  return m;
}

class MutationMaker {
 public:
  MutationMaker(const Bytes& sound, const FileMap& map, uint64_t seed)
      : sound_(sound), map_(map), rng_(seed) {}

  Mutation Make() {
    Mutation m;
    const int rounds = Below(4) == 0 ? 2 + static_cast<int>(Below(2)) : 1;
    for (int r = 0; r < rounds; ++r) AddOne(m);
    return m;
  }

 private:
  uint64_t Below(uint64_t n) { return n == 0 ? 0 : rng_() % n; }
  template <typename T>
  const T& Pick(const std::vector<T>& v) {
    return v[Below(v.size())];
  }
  uint32_t EdgeValue() {
    const uint32_t values[] = {0,
                               1,
                               0xFF,
                               0x7FFF,
                               0x8000,
                               0xFFFF,
                               0xFFFFFFFF,
                               0x7FFFFFFF,
                               map_.page_size,
                               map_.page_size - 1,
                               map_.page_size + 1,
                               static_cast<uint32_t>(map_.pages),
                               static_cast<uint32_t>(map_.pages + 1),
                               map_.slot_length,
                               0xFFFFFF,
                               static_cast<uint32_t>(rng_())};
    return values[Below(std::size(values))];
  }
  void Flip(Mutation& m, uint64_t begin, uint64_t end, const char* what) {
    if (end <= begin) return;
    const int n = 1 + static_cast<int>(Below(8));
    for (int i = 0; i < n; ++i) {
      const uint64_t at = begin + Below(end - begin);
      const uint8_t mask = static_cast<uint8_t>(1 + Below(255));
      m.patches.push_back({at, {static_cast<uint8_t>(sound_[at] ^ mask)}});
    }
    m.what += std::string(what) + " flipped; ";
  }
  void SetField(Mutation& m, uint64_t at, const char* what) {
    const bool wide = Below(2) == 0;
    const uint32_t v = EdgeValue();
    m.patches.push_back({at, wide ? Le32(v) : Le16(v)});
    m.what += std::string(what) + (wide ? " set32; " : " set16; ");
  }
  uint64_t PageBase(uint64_t p) const { return p * map_.page_size; }

  void AddOne(Mutation& m) {
    const uint64_t ps = map_.page_size;
    switch (Below(14)) {
      case 0: {  // FCR bytes anywhere
        const uint64_t base = PageBase(Pick(map_.fcr_pages));
        Flip(m, base, std::min<uint64_t>(base + ps, sound_.size()), "FCR");
        break;
      }
      case 1: {  // an FCR field the engine reads
        static const std::vector<uint64_t> fields = {0x04, 0x08, 0x0A, 0x10, 0x12, 0x14,
                                                     0x16, 0x18, 0x1A, 0x1C, 0x22, 0x26,
                                                     0x28, 0x38, 0x4A, 0x76, 0x78, 0x106};
        SetField(m, PageBase(Pick(map_.fcr_pages)) + Pick(fields), "FCR field");
        break;
      }
      case 2: {  // a key definition
        if (map_.key_definitions.empty()) return AddOne(m);
        const uint64_t def = Pick(map_.key_definitions);
        if (Below(2) == 0) {
          Flip(m, def, def + 30, "key definition");
        } else {
          static const std::vector<uint64_t> fields = {0x06, 0x08, 0x12, 0x14,
                                                       0x16, 0x19, 0x1A, 0x1C};
          SetField(m, def + Pick(fields), "key definition field");
        }
        break;
      }
      case 3: {  // the PAT
        if (map_.pat_pages.empty()) return AddOne(m);
        const uint64_t base = PageBase(Pick(map_.pat_pages));
        if (Below(2) == 0) {
          Flip(m, base, base + ps, "PAT");
        } else {
          // An entry made to point at the FCR, a PAT page, the end, or another page; typed
          // as anything.
          const uint64_t entry = base + 8 + 4 * Below(std::max<uint64_t>(1, map_.pages));
          const uint32_t targets[] = {0,
                                      2,
                                      3,
                                      static_cast<uint32_t>(map_.pages - 1),
                                      static_cast<uint32_t>(map_.pages),
                                      0xFFFFFF,
                                      static_cast<uint32_t>(Below(map_.pages + 2))};
          const uint8_t types[] = {'D', 'V', 'A', 0, 0xFF};
          m.patches.push_back({entry, PageRefBytes(targets[Below(std::size(targets))],
                                                   types[Below(std::size(types))])});
          m.what += "PAT entry redirected; ";
        }
        break;
      }
      case 4: {  // a data page header
        if (map_.data_pages.empty()) return AddOne(m);
        const uint64_t base = PageBase(Pick(map_.data_pages));
        if (Below(2) == 0)
          Flip(m, base, base + 6, "data page header");
        else
          SetField(m, base + 2 * Below(2), "data page header field");
        break;
      }
      case 5: {  // slot bytes
        if (map_.data_pages.empty() || map_.slots_per_page == 0) return AddOne(m);
        const uint64_t slot = PageBase(Pick(map_.data_pages)) + 6 +
                              Below(map_.slots_per_page) * uint64_t{map_.slot_length};
        if (Below(2) == 0)
          Flip(m, slot, slot + map_.slot_length, "slot");
        else
          SetField(m, slot + Below(map_.slot_length - 1), "slot field");
        break;
      }
      case 6: {  // a variable page header or directory
        if (map_.variable_pages.empty()) return AddOne(m);
        const uint64_t base = PageBase(Pick(map_.variable_pages));
        if (Below(3) == 0) {
          Flip(m, base, base + 6, "variable page header");
        } else if (Below(2) == 0) {
          Flip(m, base + ps - 64, base + ps, "variable page directory");
        } else {
          SetField(m, base + ps - 2 * (1 + Below(16)) - 1, "directory entry");
        }
        break;
      }
      case 7: {  // a fragment pointer
        if (map_.fragments.empty()) return AddOne(m);
        const FileMap::FragmentAt& f = Pick(map_.fragments);
        if (Below(2) == 0)
          Flip(m, f.start, f.start + 4, "fragment pointer");
        else
          SetField(m, f.start, "fragment pointer field");
        break;
      }
      case 8: {  // a fragment chain made to loop: onto itself or through a second fragment
        if (map_.fragments.empty()) return AddOne(m);
        const FileMap::FragmentAt& a = Pick(map_.fragments);
        const FileMap::FragmentAt& b = Below(2) == 0 ? a : Pick(map_.fragments);
        m.patches.push_back({a.start, VarPointerBytes(b.number, b.fragment)});
        if (&a != &b) m.patches.push_back({b.start, VarPointerBytes(a.number, a.fragment)});
        m.what += "fragment chain loops; ";
        break;
      }
      case 9: {  // cut at a random length or near a page boundary
        uint64_t at = Below(sound_.size());
        if (Below(2) == 0) at = (at / ps) * ps + (Below(3) == 0 ? Below(ps) : 0);
        m.truncate_to = std::min<uint64_t>(at, m.truncate_to);
        m.what += "cut; ";
        break;
      }
      case 10: {  // garbage appended
        const std::size_t n = 1 + Below(3 * ps);
        const uint8_t fill = Below(2) == 0 ? 0xFF : 0;
        for (std::size_t i = 0; i < n; ++i)
          m.append.push_back(Below(3) == 0 ? fill : static_cast<uint8_t>(rng_()));
        m.what += "garbage appended; ";
        break;
      }
      case 11: {  // one page copied over another: duplicate page numbers
        if (map_.pages < 3) return AddOne(m);
        const uint64_t from = Below(map_.pages), to = Below(map_.pages);
        m.patches.push_back({PageBase(to), {}, PageBase(from), ps});
        m.what += "page copied over another; ";
        break;
      }
      case 12: {  // an index page: its header, an entry's child or record pointer, or order
        if (map_.index_pages.empty() || map_.index_pages.front().entry_length == 0)
          return AddOne(m);
        const FileMap::IndexPageAt& page = Pick(map_.index_pages);
        const uint64_t base = PageBase(page.page), e = page.entry_length;
        const uint64_t n = std::min<uint64_t>(U16(sound_, base + 6), (ps - 12) / e);
        const uint64_t entry = base + 12 + Below(std::max<uint64_t>(n, 1)) * e;
        switch (Below(4)) {
          case 0:
            Flip(m, base, base + 12, "index page header");
            break;
          case 1:
            SetField(m, base + 6, "index entry count");
            break;
          case 2:
            SetField(m, Below(2) == 0 ? entry : entry + e - 4, "index entry field");
            break;
          default:  // two neighbouring entries swap all but their children
            if (n < 2 || entry + 2 * e > base + 12 + n * e)
              return Flip(m, base + 12, base + ps, "index entries");
            m.patches.push_back({entry + 4, {}, entry + e + 4, e - 4});
            m.patches.push_back({entry + e + 4, {}, entry + 4, e - 4});
            m.what += "index entries swapped; ";
            break;
        }
        break;
      }
      default: {  // bytes anywhere
        Flip(m, 0, sound_.size(), "bytes anywhere");
        break;
      }
    }
  }

  const Bytes& sound_;
  const FileMap& map_;
  std::mt19937_64 rng_;
};

// ---------------------------------------------------------------------------------------------
// Sound files.

inline Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline bool WriteAll(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return static_cast<bool>(out);
}

struct Template {
  const char* name;
  btrtest::FileSpec shape;
  std::size_t records;
  std::size_t max_var;  // longest variable part + 1
};

inline btrtest::SegmentSpec Seg(uint16_t offset, uint16_t length, uint16_t flags, uint8_t type,
                                int acs = -1) {
  btrtest::SegmentSpec s;
  s.offset = offset, s.length = length, s.flags = flags, s.type = type, s.acs = acs;
  return s;
}

inline std::vector<Template> Templates() {
  using btrtest::Format;
  std::vector<Template> t;
  {
    btrtest::FileSpec s;
    s.format = Format::k5x, s.page_size = 512, s.record_length = 24;
    s.keys = {{{Seg(0, 4, 0x0100, 1)}}, {{Seg(4, 8, 0x0101, 0)}}};
    t.push_back({"Fixed5x", s, 120, 0});
  }
  {
    btrtest::FileSpec s;
    s.format = Format::k5x, s.page_size = 1024, s.record_length = 16, s.variable = true;
    s.acs = {btrtest::UpperCaseAcs("UPPER")};
    s.keys = {{{Seg(4, 6, 0x0121, 11, 0)}}, {{Seg(0, 4, 0x0100, 14)}}};
    t.push_back({"Variable5x", s, 80, 2500});
  }
  {
    btrtest::FileSpec s;
    s.format = Format::k60, s.page_size = 1024, s.record_length = 40;
    s.keys = {{{Seg(0, 4, 0x0110, 1), Seg(4, 8, 0x0101, 0)}}, {{Seg(12, 4, 0x0101, 14)}}};
    t.push_back({"Fixed60", s, 150, 0});
  }
  {
    btrtest::FileSpec s;
    s.format = Format::k61, s.page_size = 2048, s.record_length = 48, s.variable = true;
    s.acs = {btrtest::UpperCaseAcs("UPPER"), btrtest::UpperCaseAcs("OTHER")};
    s.keys = {
        {{Seg(0, 10, 0x0130, 11, 0), Seg(10, 4, 0x0100, 1)}},
        {{Seg(16, 8, 0x0111, 2), Seg(24, 4, 0x0110, 3), Seg(28, 4, 0x0101, 5)}},
        {{Seg(32, 8, 0x0521, 10, 1)}},
        {{Seg(40, 4, 0x0349, 14)}},
    };
    t.push_back({"Variable61", s, 90, 6000});
  }
  return t;
}

// Record `i`: keys with duplicates (every fifth record shares its values), a null key now and
// then, and a variable part of up to max_var - 1 bytes.
inline Bytes TemplateRecord(uint64_t i, uint16_t fixed, std::size_t max_var) {
  Bytes r(fixed);
  for (std::size_t j = 0; j < fixed; ++j) r[j] = static_cast<uint8_t>('A' + (i / 5 + j) % 26);
  for (std::size_t j = 0; j < 4 && j < fixed; ++j) r[j] = static_cast<uint8_t>(i >> (8 * j));
  if (fixed >= 48) {
    r[9] = 0;                             // zstring end
    r[32] = static_cast<uint8_t>(i % 7);  // lstring length
    if (i % 9 == 0) std::fill(r.begin() + 40, r.begin() + 44, 0);
  }
  if (max_var > 0) {
    const std::size_t extra = (i * 1237) % max_var;
    for (std::size_t j = 0; j < extra; ++j) r.push_back(static_cast<uint8_t>(i + j));
  }
  return r;
}

}  // namespace btrdamage
