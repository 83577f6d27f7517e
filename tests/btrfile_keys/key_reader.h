// Reads a whole open file by one key through the Get operations, for the key tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "btrfile/key_access.h"
#include "btrfile/open_file.h"
#include "btrieve/engine_api.h"

namespace keytest {

struct KeyRead {
  std::vector<std::vector<uint8_t>> records;
  std::vector<std::vector<uint8_t>> keys;  // the key buffer after each record, 255 bytes
  int16_t end_status = 0;                  // 9 when the pass reached the end
};

inline int16_t Get(btrfile::OpenFile& file, uint16_t op, int key, std::vector<uint8_t>& record,
                   std::vector<uint8_t>* key_value = nullptr, uint32_t offered = 32767) {
  std::vector<uint8_t> data(offered);
  std::vector<uint8_t> key_buffer(256, 0);
  uint32_t length = offered;
  const int16_t status = btrfile::HandleKeyOperation(
      file, op, data.data(), &length, key_buffer.data(), 255, static_cast<int8_t>(key));
  if (status == 0) record.assign(data.begin(), data.begin() + length);
  if (status == btr::kStatusDataBufferShort) record.assign(length, 0);  // the length needed
  if (key_value != nullptr) key_value->assign(key_buffer.begin(), key_buffer.begin() + 255);
  return status;
}

// Get First then Get Next (backward: Get Last then Get Previous) until a status other than 0.
inline KeyRead ReadByKey(btrfile::OpenFile& file, int key, bool backward = false) {
  KeyRead out;
  bool first = true;
  for (;;) {
    const uint16_t op = first ? (backward ? btr::kOpGetLast : btr::kOpGetFirst)
                              : (backward ? btr::kOpGetPrevious : btr::kOpGetNext);
    first = false;
    std::vector<uint8_t> record, key_value;
    out.end_status = Get(file, op, key, record, &key_value);
    if (out.end_status != 0) return out;
    out.records.push_back(std::move(record));
    out.keys.push_back(std::move(key_value));
  }
}

// Every record in physical order, from the engine's own scan.
inline std::vector<std::vector<uint8_t>> PhysicalRecords(btrfile::OpenFile& file) {
  std::vector<std::vector<uint8_t>> out;
  EXPECT_EQ(file.ForEachRecord([&](btrfile::RecordAddress, std::span<const uint8_t> r) {
    out.emplace_back(r.begin(), r.end());
    return true;
  }),
            0);
  return out;
}

}  // namespace keytest
