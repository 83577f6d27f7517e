// A whole engine session over one file, as damaged files are driven through the engine: open,
// stat, steps forwards and backwards, every key from either end, data buffers both ample and
// short, close. Every call gets guard bytes after each buffer; every status must be one the
// engine answers for that call, and every pass must end within the records the file can hold.
// Passes that read to the end must agree: the same records both ways, and a key's records
// among those of the steps. Problems are collected as text. Shared by the seeded damage test and
// the engine fuzzer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "btrieve/engine_api.h"
#include "tests/support/damage.h"

namespace btrdamage {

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

    const PassRecords forwards =
        Pass("step forwards", btr::kOpStepFirst, btr::kOpStepNext, 0, kWhole);
    const PassRecords backwards =
        Pass("step backwards", btr::kOpStepLast, btr::kOpStepPrevious, 0, kWhole);
    SameBothWays("steps", forwards, backwards);
    Pass("step forwards, short buffer", btr::kOpStepFirst, btr::kOpStepNext, 0, short_buffer);
    std::vector<int> keys;
    for (uint32_t k = 0; k < indexes + 2 && k < 128; ++k) keys.push_back(static_cast<int>(k));
    keys.push_back(-1);
    keys.push_back(119);
    for (int k : keys) {
      const std::string name = "key " + std::to_string(k);
      const PassRecords by_key =
          Pass(name + " forwards", btr::kOpGetFirst, btr::kOpGetNext, k, kWhole);
      const PassRecords by_key_back =
          Pass(name + " backwards", btr::kOpGetLast, btr::kOpGetPrevious, k, kWhole);
      SameBothWays(name, by_key, by_key_back);
      if (by_key_back.whole) Turns(name, k, by_key);
      AmongSteps(name, by_key, forwards);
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
    // Only the guard is filled again: a pass offers the same 64 KiB for every record.
    data.resize(offered + kGuard);
    std::fill(data.begin() + offered, data.end(), kGuardByte);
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

  // What a pass returned: a hash of each record in the order read, and whether it read them
  // all, every record whole, up to the end of the file.
  struct PassRecords {
    bool whole = false;
    std::vector<uint64_t> records;
  };

  static uint64_t Hash(const Bytes& data, uint32_t length) {
    uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a
    for (uint32_t i = 0; i < length && i < data.size(); ++i) h = (h ^ data[i]) * 0x100000001B3ull;
    return h ^ length;
  }

  PassRecords Pass(const std::string& name, uint16_t first, uint16_t next, int key_number,
                   uint32_t offered) {
    Bytes data;
    PassRecords read;
    uint32_t length = 0;
    bool whole = true;
    int16_t s = Call(first, data, offered, key_number, &length);
    uint64_t calls = 1;
    while ((s == 0 || s == btr::kStatusDataBufferShort) && calls <= bound_) {
      if (s == 0) read.records.push_back(Hash(data, length));
      whole = whole && s == 0;
      s = Call(next, data, offered, key_number, &length);
      ++calls;
    }
    if (calls > bound_) Problem(name + ": no end after " + std::to_string(calls) + " calls");
    read.whole = whole && s == btr::kStatusEndOfFile;
    return read;
  }

  // Two passes that both read to the end meet the same records, in opposite orders.
  void SameBothWays(const std::string& name, const PassRecords& forwards,
                    const PassRecords& backwards) {
    if (!forwards.whole || !backwards.whole) return;
    if (!std::equal(forwards.records.begin(), forwards.records.end(), backwards.records.rbegin(),
                    backwards.records.rend()))
      Problem(name + ": " + std::to_string(forwards.records.size()) + " records forwards, " +
              std::to_string(backwards.records.size()) + " backwards, not the same");
  }

  // Turning round, off either end of a key's order and on a record: the other way comes back
  // to the record at the end, and a step back undoes a step on. Called off the start, where a
  // whole pass backwards left the position; `order` is a whole pass forwards.
  void Turns(const std::string& name, int k, const PassRecords& order) {
    if (!order.whole || order.records.empty()) return;
    Bytes data;
    uint32_t length = 0;
    const auto expect = [&](uint16_t op, int16_t status, std::size_t record, const char* what) {
      const int16_t s = Call(op, data, kWhole, k, &length);
      if (s != status || (s == 0 && Hash(data, length) != order.records[record]))
        Problem(name + ": " + what + " answered " + std::to_string(s));
    };
    const std::size_t last = order.records.size() - 1;
    expect(btr::kOpGetNext, 0, 0, "Get Next off the start");
    if (last > 0) {
      expect(btr::kOpGetNext, 0, 1, "Get Next from the first");
      expect(btr::kOpGetPrevious, 0, 0, "Get Previous after Get Next");
    }
    expect(btr::kOpGetPrevious, btr::kStatusEndOfFile, 0, "Get Previous from the first");
    expect(btr::kOpGetLast, 0, last, "Get Last");
    expect(btr::kOpGetNext, btr::kStatusEndOfFile, 0, "Get Next from the last");
    expect(btr::kOpGetPrevious, 0, last, "Get Previous off the end");
  }

  // A key's order holds records of the file, each as often as the steps meet it, or fewer
  // times: records with a null key are left out.
  void AmongSteps(const std::string& name, const PassRecords& by_key, const PassRecords& steps) {
    if (!by_key.whole || !steps.whole) return;
    std::vector<uint64_t> a = by_key.records, b = steps.records;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    if (!std::includes(b.begin(), b.end(), a.begin(), a.end()))
      Problem(name + ": records that the steps do not meet");
  }

  btr::Engine& engine_;
  Bytes pos_;
  uint64_t file_size_ = 0;
  uint64_t bound_ = 0;
  std::string problems_;
};

}  // namespace btrdamage
