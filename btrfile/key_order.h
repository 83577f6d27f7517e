// Builds the order of one key from the records of a file met in physical order: the record
// addresses sorted by key value, duplicates in the order of their chain where the file keeps
// one, else in physical order, and the records with a null key left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "btrfile/key_compare.h"
#include "btrfile/key_spec.h"

namespace btrfile {

// A duplicate-chain pointer as the slot stores it, decoded; kNoChainPointer ends a chain.
inline constexpr uint32_t kNoChainPointer = 0xFFFFFFFF;

// The 32-bit record pointer of a slot's duplicate chain: two 16-bit words, high word first.
uint32_t DecodeChainPointer(const uint8_t* p);

class KeyOrderBuilder {
 public:
  // expected_records reserves room up front (the caller bounds it by the file size); the
  // builder still grows past it when more records come.
  KeyOrderBuilder(const KeyDefinition& key, std::size_t expected_records);

  // Whether the caller should pass each record's next-duplicate pointer to Add: the key allows
  // duplicates kept in a chain of the record slots.
  static bool UsesChain(const KeyDefinition& key);

  // Adds the next record in physical order. Addresses must be given in ascending order, as a
  // physical scan meets them. next_duplicate is the record's pointer to the next record with
  // the same key value (kNoChainPointer when none or when the key keeps no chain). False when
  // the record is too short to hold the key: the file is damaged.
  bool Add(RecordAddress address, std::span<const uint8_t> record,
           uint32_t next_duplicate = kNoChainPointer);

  // The addresses in key order. The builder is spent afterwards.
  std::vector<RecordAddress> Finish();

 private:
  void OrderByChain(std::size_t lo, std::size_t hi);

  KeyComparator comparator_;
  bool chain_;
  bool ascending_ = true;      // addresses came in ascending order
  std::vector<uint8_t> keys_;  // key values, one after another, in physical order
  std::size_t key_bytes_ = 0;  // bytes of keys_ in use
  std::vector<RecordAddress> addresses_;
  std::vector<uint32_t> next_;   // next-duplicate pointers, when chain_
  std::vector<uint32_t> index_;  // sort permutation over the records added
};

}  // namespace btrfile
