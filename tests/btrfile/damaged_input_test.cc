// Damaged files against the whole engine: sound files (written ones and the real samples) are
// mutated with fixed seeds (bytes flipped in the FCRs, the PAT, key definitions, page headers,
// slots, variable page directories and fragment pointers; fields set to edge values; files cut
// or lengthened; fragment chains made to loop) and each mutated file is driven through a whole
// session. Every call must answer a known status, write nothing past the buffers offered, and
// every pass must end within the records the file can hold. Sessions run in a forked child
// with a time limit and, outside the address sanitizer, a limit on its address space, so that
// a crash, a hang or a runaway allocation fails the test with the mutation that caused it.
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "btrfile/file_engine.h"
#include "tests/support/btr_writer.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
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

Bytes Le16(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
}
Bytes Le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}
Bytes PageRefBytes(uint32_t page, uint8_t type) {
  return {static_cast<uint8_t>(page >> 16), type, static_cast<uint8_t>(page),
          static_cast<uint8_t>(page >> 8)};
}
Bytes VarPointerBytes(uint32_t page, uint8_t fragment) {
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
};

uint16_t U16(const Bytes& b, uint64_t at) {
  return at + 2 <= b.size() ? static_cast<uint16_t>(b[at] | b[at + 1] << 8) : 0;
}

FileMap MapFile(const Bytes& b, std::size_t segments) {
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
  static constexpr uint8_t kAcs5x[] = {0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xAC};
  for (uint64_t p = m.six ? 2 : 1; p < m.pages; ++p) {
    const uint64_t base = p * m.page_size;
    if (m.six && (p - 2) % (m.page_size / 4) < 2) {
      m.pat_pages.push_back(p);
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
    switch (Below(13)) {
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
// A session: every call with guard bytes after each buffer; problems are collected as text.

constexpr std::size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xA5;

class Session {
 public:
  explicit Session(btr::Engine& engine) : engine_(engine), pos_(btr::kPosBlockSize + kGuard) {}

  // Runs the whole session on `path`; `short_buffer` is the length offered on the passes with
  // a short buffer. Returns the problems found, empty when none.
  std::string Run(const std::string& path, uint32_t short_buffer) {
    std::fill(pos_.begin(), pos_.end(), kGuardByte);
    std::fill(pos_.begin(), pos_.begin() + btr::kPosBlockSize, 0);
    Bytes key(btr::kKeyBufferSize + kGuard, kGuardByte);
    std::memcpy(key.data(), path.data(), std::min(path.size(), btr::kKeyBufferSize - 1));
    key[std::min(path.size(), btr::kKeyBufferSize - 1)] = 0;
    Bytes owner(1 + kGuard, kGuardByte);
    owner[0] = 0;
    uint32_t length = 1;
    const int16_t open = Raw(btr::kOpOpen, owner.data(), &length, key.data(), 1, -2);
    CheckGuard(owner, 1, "open owner");
    CheckGuard(key, btr::kKeyBufferSize, "open key");
    if (open != 0) {
      if (open != 2 && open != 30) Problem("open answered " + std::to_string(open));
      return problems_;
    }

    // Stat with the whole buffer, then with a short one.
    uint32_t records = 0, record_length = 0, indexes = 0;
    uint32_t needed = 0;
    {
      Bytes stat;
      const int16_t s = Call(btr::kOpStat, stat, btr::kStatBufferSize, 0, &needed);
      if (s == 0) {
        record_length = U16(stat, 0);
        indexes = U16(stat, 4);
        records = U16(stat, 6) | uint32_t{U16(stat, 8)} << 16;
      } else if (s == btr::kStatusDataBufferShort) {
        if (needed <= btr::kStatBufferSize) Problem("stat short with room enough");
        if (Call(btr::kOpStat, stat, needed, 0, nullptr) == 0) {
          record_length = U16(stat, 0);
          indexes = U16(stat, 4);
          records = U16(stat, 6) | uint32_t{U16(stat, 8)} << 16;
        }
      }
      Call(btr::kOpStat, stat, std::min<uint32_t>(short_buffer, 40), 0, nullptr);
    }
    // A pass cannot meet more records than the file has room for.
    const uint64_t room = file_size_ / std::max<uint32_t>(1, record_length);
    bound_ = std::min<uint64_t>(records, room) + 10;

    Pass("step forwards", btr::kOpStepFirst, btr::kOpStepNext, 0, kWhole);
    Pass("step backwards", btr::kOpStepLast, btr::kOpStepPrevious, 0, kWhole);
    Pass("step forwards, short buffer", btr::kOpStepFirst, btr::kOpStepNext, 0, short_buffer);
    std::vector<int> keys;
    for (uint32_t k = 0; k < indexes + 2 && k < 128; ++k) keys.push_back(static_cast<int>(k));
    keys.push_back(-1);
    keys.push_back(119);
    for (int k : keys) {
      const std::string name = "key " + std::to_string(k);
      Pass(name + " forwards", btr::kOpGetFirst, btr::kOpGetNext, k, kWhole);
      Pass(name + " backwards", btr::kOpGetLast, btr::kOpGetPrevious, k, kWhole);
    }
    if (indexes > 0)
      Pass("key 0 short buffer", btr::kOpGetLast, btr::kOpGetPrevious, 0, short_buffer);

    length = 0;
    const int16_t close = Raw(btr::kOpClose, nullptr, &length, key.data(), 0, 0);
    if (close != 0) Problem("close answered " + std::to_string(close));
    Bytes after(16);
    length = static_cast<uint32_t>(after.size());
    if (Raw(btr::kOpStepFirst, after.data(), &length, key.data(), 0, 0) != btr::kStatusFileNotOpen)
      Problem("a step after close did not answer 3");
    return problems_;
  }

  void set_file_size(uint64_t size) { file_size_ = size; }

 private:
  static constexpr uint32_t kWhole = 64 * 1024;

  static bool Allowed(uint16_t op, int16_t status) {
    const auto in = [&](std::initializer_list<int16_t> set) {
      return std::find(set.begin(), set.end(), status) != set.end();
    };
    switch (op) {
      case btr::kOpStat:
        return in({0, 22});
      case btr::kOpStepFirst:
      case btr::kOpStepLast:
      case btr::kOpStepNext:
      case btr::kOpStepPrevious:
        return in({0, 2, 8, 9, 22});
      default:
        return in({0, 2, 6, 7, 8, 9, 22});
    }
  }

  void Problem(const std::string& what) {
    if (problems_.size() < 2000) problems_ += what + "\n";
  }
  void CheckGuard(const Bytes& b, std::size_t from, const std::string& what) {
    if (!std::all_of(b.begin() + static_cast<std::ptrdiff_t>(from), b.end(),
                     [](uint8_t c) { return c == kGuardByte; }))
      Problem(what + ": written past the buffer");
  }

  int16_t Raw(uint16_t op, void* data, uint32_t* length, void* key, uint8_t key_length,
              int8_t key_number) {
    Bytes client(btr::kClientIdSize, 0);
    const int16_t s =
        engine_.Call(op, pos_.data(), data, length, key, key_length, key_number, client.data());
    CheckGuard(pos_, btr::kPosBlockSize, "position block");
    return s;
  }

  // One call with `offered` bytes of data buffer and a full key buffer, both guarded.
  int16_t Call(uint16_t op, Bytes& data, uint32_t offered, int key_number, uint32_t* length_out) {
    data.assign(offered + kGuard, kGuardByte);
    Bytes key(btr::kKeyBufferSize + kGuard, kGuardByte);
    uint32_t length = offered;
    const int16_t s =
        Raw(op, data.data(), &length, key.data(), 255, static_cast<int8_t>(key_number));
    const std::string what = "op " + std::to_string(op) + " key " + std::to_string(key_number);
    CheckGuard(data, offered, what + " data");
    CheckGuard(key, 255, what + " key");
    if (!Allowed(op, s)) Problem(what + " answered " + std::to_string(s));
    if (s == 0 && length > offered) Problem(what + " returned more than offered");
    if (length_out) *length_out = length;
    return s;
  }

  void Pass(const std::string& name, uint16_t first, uint16_t next, int key_number,
            uint32_t offered) {
    Bytes data;
    int16_t s = Call(first, data, offered, key_number, nullptr);
    uint64_t calls = 1;
    while ((s == 0 || s == btr::kStatusDataBufferShort) && calls <= bound_) {
      s = Call(next, data, offered, key_number, nullptr);
      ++calls;
    }
    if (calls > bound_) Problem(name + ": no end after " + std::to_string(calls) + " calls");
  }

  btr::Engine& engine_;
  Bytes pos_;
  uint64_t file_size_ = 0;
  uint64_t bound_ = 0;
  std::string problems_;
};

// ---------------------------------------------------------------------------------------------
// Sound files.

Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

bool WriteAll(const std::string& path, const Bytes& b) {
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

btrtest::SegmentSpec Seg(uint16_t offset, uint16_t length, uint16_t flags, uint8_t type,
                         int acs = -1) {
  btrtest::SegmentSpec s;
  s.offset = offset, s.length = length, s.flags = flags, s.type = type, s.acs = acs;
  return s;
}

std::vector<Template> Templates() {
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
Bytes TemplateRecord(uint64_t i, uint16_t fixed, std::size_t max_var) {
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

// ---------------------------------------------------------------------------------------------
// The child that runs the sessions.

struct Shared {
  char current[512];
  char problems[16384];
};

// Runs `count` mutations of `sound` from `first_seed` (or the given mutations when `fixed` is
// not empty) in a forked child. Returns the problems found, empty when none.
std::string RunMutations(const std::string& label, const Bytes& sound, std::size_t segments,
                         const fs::path& dir, uint64_t first_seed, std::size_t count,
                         const std::vector<Mutation>& fixed = {}) {
  const FileMap map = MapFile(sound, segments);
  void* memory =
      ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return "mmap failed";
  auto* shared = new (memory) Shared{};
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    if (!kAddressSanitizer) {
      // Far above what these small files need, far below a count taken for a size.
      const rlimit limit{512u << 20, 512u << 20};
      ::setrlimit(RLIMIT_AS, &limit);
    }
    std::string problems;
    // An exception must end the child here, never unwind into the test framework's copy.
    try {
      const std::string path = (dir / (label + ".dat")).string();
      const std::size_t n = fixed.empty() ? count : fixed.size();
      for (std::size_t i = 0; i < n; ++i) {
        const uint64_t seed = first_seed + i;
        const Mutation m = fixed.empty() ? MutationMaker(sound, map, seed).Make() : fixed[i];
        const std::string name =
            label +
            (fixed.empty() ? " seed " + std::to_string(seed) : " case " + std::to_string(i)) +
            ": " + m.Describe();
        std::snprintf(shared->current, sizeof shared->current, "%s", name.c_str());
        const Bytes mutated = m.Apply(sound);
        if (!WriteAll(path, mutated)) _exit(3);
        ::alarm(20);  // one session of these small files takes milliseconds
        btrfile::FileEngine engine;
        Session session(engine);
        session.set_file_size(mutated.size());
        std::string found = session.Run(path, static_cast<uint32_t>(seed % 50));
        if (engine.open_count() != 0) found += "files left open\n";
        if (ReadAll(path) != mutated) found += "the file was changed\n";
        ::alarm(0);
        if (!found.empty()) problems += name + "\n" + found;
      }
    } catch (const std::exception& e) {
      problems += std::string("exception ") + e.what() + "\n";
      std::snprintf(shared->problems, sizeof shared->problems, "%s", problems.c_str());
      _exit(4);
    }
    std::snprintf(shared->problems, sizeof shared->problems, "%s", problems.c_str());
    _exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  std::string result = shared->problems;
  if (WIFSIGNALED(status)) {
    result += "session died of signal " + std::to_string(WTERMSIG(status)) +
              (WTERMSIG(status) == SIGALRM ? " (hang)" : "") + " at " + shared->current + "\n";
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    result += "session exited with " + std::to_string(WEXITSTATUS(status)) + " at " +
              shared->current + "\n";
  }
  ::munmap(memory, sizeof(Shared));
  return result;
}

class DamagedInput : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("btrfile-damage-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The sound bytes of a template and its segment count.
  Bytes Sound(const Template& t, std::size_t& segments) {
    std::vector<Bytes> records;
    for (std::size_t i = 0; i < t.records; ++i)
      records.push_back(TemplateRecord(i, t.shape.record_length, t.max_var));
    const std::string path = (dir_ / "sound.dat").string();
    std::string error;
    EXPECT_TRUE(btrtest::WriteBtrieveFile(path, t.shape, records, nullptr, &error)) << error;
    segments = 0;
    for (const auto& k : t.shape.keys) segments += k.segments.size();
    return ReadAll(path);
  }

  fs::path dir_;
};

// Mutations per file: enough to reach every kind of damage many times, few enough to stay
// within seconds under the sanitizers.
std::size_t Seeds(std::size_t normal, std::size_t sanitized) {
  return kAddressSanitizer ? sanitized : normal;
}

// Faults the mutations found, each kept as the exact damage of a written file.
struct RegressionCase {
  const char* name;
  Template file;
  std::function<Mutation(const Bytes& sound)> damage;
};

TEST_F(DamagedInput, FoundFaultsStayFixed) {
  btrtest::FileSpec wide;
  wide.format = btrtest::Format::k5x, wide.page_size = 4096, wide.record_length = 4000;
  wide.keys = {{{Seg(0, 4, 0x0100, 1)}}};
  const RegressionCase cases[] = {
      // One key of 127 segments of the whole 4000-byte record: half a megabyte per key value,
      // which the key order reserved for each of the 2000 records at its first Get.
      {"key definitions chained into one key far longer than any key",
       {"Wide5x", wide, 2000, 0},
       [](const Bytes&) {
         Mutation m;
         for (uint32_t s = 0; s < 127; ++s) {
           const uint64_t at = 0x110 + 30 * s;
           m.patches.push_back({at + 0x08, Le16(s + 1 < 127 ? 0x0010 : 0)});
           m.patches.push_back({at + 0x14, Le16(0)});
           m.patches.push_back({at + 0x16, Le16(4000)});
         }
         return m;
       }},
  };
  for (const RegressionCase& c : cases) {
    std::size_t segments = 0;
    const Bytes sound = Sound(c.file, segments);
    const std::string problems =
        RunMutations(c.file.name, sound, segments, dir_, 0, 0, {c.damage(sound)});
    EXPECT_TRUE(problems.empty()) << c.name << ": " << problems;
  }
}

TEST_F(DamagedInput, SoundFilesGiveCleanSessions) {
  for (const Template& t : Templates()) {
    std::size_t segments = 0;
    const Bytes sound = Sound(t, segments);
    const std::string problems = RunMutations(t.name, sound, segments, dir_, 0, 0, {Mutation{}});
    EXPECT_TRUE(problems.empty()) << t.name << ": " << problems;
    const FileMap map = MapFile(sound, segments);
    // The mutations must find what they aim at.
    EXPECT_FALSE(map.data_pages.empty()) << t.name;
    EXPECT_EQ(map.key_definitions.size(), segments * map.fcr_pages.size()) << t.name;
    if (t.shape.variable) {
      EXPECT_FALSE(map.fragments.empty()) << t.name;
    }
    if (t.shape.format != btrtest::Format::k5x) {
      EXPECT_FALSE(map.pat_pages.empty()) << t.name;
    }
  }
}

class DamagedWrittenFile : public DamagedInput, public ::testing::WithParamInterface<int> {};

TEST_P(DamagedWrittenFile, SeededMutationsNeitherCrashNorHangNorOverrun) {
  const Template t = Templates()[static_cast<std::size_t>(GetParam())];
  // The variable-length files cost most per session: long records in many fragments.
  const std::size_t seeds = t.shape.variable ? Seeds(600, 60) : Seeds(600, 150);
  std::size_t segments = 0;
  const Bytes sound = Sound(t, segments);
  const std::string problems = RunMutations(t.name, sound, segments, dir_, 1, seeds);
  EXPECT_TRUE(problems.empty()) << problems;
}

INSTANTIATE_TEST_SUITE_P(Templates, DamagedWrittenFile, ::testing::Range(0, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(
                               Templates()[static_cast<std::size_t>(info.param)].name);
                         });

struct SampleCase {
  const char* name;
  std::size_t segments;
  std::size_t seeds, sanitized_seeds;
};

// Test names carry the sample name; print that, not the bytes of the case.
inline void PrintTo(const SampleCase& c, std::ostream* os) {
  *os << c.name;
}

class DamagedSample : public DamagedInput, public ::testing::WithParamInterface<SampleCase> {};

TEST_P(DamagedSample, SeededMutationsNeitherCrashNorHangNorOverrun) {
  const SampleCase& c = GetParam();
  const fs::path path = fs::path(BTRCHECK_SAMPLES_DIR) / c.name;
  if (!fs::exists(path)) GTEST_SKIP() << "no sample " << path;
  const Bytes sound = ReadAll(path.string());
  const std::string problems =
      RunMutations(c.name, sound, c.segments, dir_, 1, Seeds(c.seeds, c.sanitized_seeds));
  EXPECT_TRUE(problems.empty()) << problems;
  EXPECT_EQ(ReadAll(path.string()), sound);
}

INSTANTIATE_TEST_SUITE_P(Samples, DamagedSample,
                         ::testing::Values(SampleCase{"MBBSEMU.DAT", 4, 400, 200},
                                           SampleCase{"VARIABLE.DAT", 2, 120, 20},
                                           SampleCase{"GALTELA.DAT", 4, 300, 60},
                                           SampleCase{"WGSMENU2.DAT", 1, 400, 80},
                                           SampleCase{"MULTIACS.DAT", 3, 400, 150}),
                         [](const ::testing::TestParamInfo<SampleCase>& info) {
                           std::string n = info.param.name;
                           return n.substr(0, n.find('.'));
                         });

}  // namespace
