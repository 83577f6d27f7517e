// The 6.x data pages in logical order as PhysicalOrder finds them in its page allocation table:
// candidate numbers asked forwards, backwards, to and fro and by jumps, over tables whose data
// entries lie in long runs, far apart or nowhere, and whose PAT pages are unreadable at the start,
// in the middle or at the end, against the list of data entries the table holds; and readers of
// files of one shape whose tables differ.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "btrfile/byte_reader.h"
#include "btrfile/file_layout.h"
#include "btrfile/page_source.h"
#include "btrfile/physical_order.h"

namespace {

constexpr uint16_t kPageSize = 512;
constexpr uint32_t kPerPage = kPageSize / 4;  // pages between two PAT pairs
constexpr uint32_t kPerPair = kPerPage - 2;   // logical pages a pair maps

struct TableCase {
  const char* name;
  // Type of each logical page's entry, from logical page 1 on.
  std::vector<uint8_t> types;
  // Pairs of PAT pages written without their signature (neither page can be read).
  std::vector<uint32_t> unreadable_pairs;
};

void PrintTo(const TableCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<uint8_t> Runs(std::initializer_list<std::pair<uint8_t, uint32_t>> runs) {
  std::vector<uint8_t> types;
  for (const auto& [type, count] : runs) types.insert(types.end(), count, type);
  return types;
}

constexpr uint8_t kD = btrfile::kPageTypeData, kV = btrfile::kPageTypeVariable;

// A file of FCR pages, then for each pair its two PAT pages (the current one, with the larger
// usage count, second) and the pages it maps; the entries name pages inside and outside it.
class TableFile {
 public:
  explicit TableFile(const TableCase& c) {
    char name[] = "/tmp/btrcheck-table-XXXXXX";
    fd_ = mkstemp(name);
    path_ = name;
    const uint32_t pairs = static_cast<uint32_t>((c.types.size() + kPerPair - 1) / kPerPair);
    pages_ = 2 + uint64_t{pairs} * kPerPage;
    EXPECT_EQ(::ftruncate(fd_, static_cast<off_t>(pages_ * kPageSize)), 0);
    for (uint32_t pair = 0; pair < pairs; ++pair) {
      std::vector<uint8_t> page(kPageSize, 0);
      const bool readable = std::find(c.unreadable_pairs.begin(), c.unreadable_pairs.end(), pair) ==
                            c.unreadable_pairs.end();
      if (readable) page[0] = 'P', page[1] = 'P';
      for (int shadow = 0; shadow < 2; ++shadow) {
        page[4] = static_cast<uint8_t>(shadow + 1);  // usage count: the second page is current
        for (uint32_t n = 1; n <= kPerPair; ++n) {
          const uint64_t logical = uint64_t{pair} * kPerPair + n;
          const uint8_t type = logical <= c.types.size() ? c.types[logical - 1] : 0;
          // Every seventh entry names a page past the end of the file: still its type's.
          const uint32_t physical = static_cast<uint32_t>(logical % 7 == 0 ? 0xFFFF00 : logical);
          uint8_t* at = &page[4 + 4 * n];
          at[0] = static_cast<uint8_t>(physical >> 16), at[1] = shadow ? type : 0;
          at[2] = static_cast<uint8_t>(physical), at[3] = static_cast<uint8_t>(physical >> 8);
        }
        EXPECT_EQ(
            ::pwrite(fd_, page.data(), page.size(),
                     static_cast<off_t>((2 + uint64_t{pair} * kPerPage + shadow) * kPageSize)),
            static_cast<ssize_t>(kPageSize));
      }
    }
    layout_.family = btrfile::Family::k60;
    layout_.page_size = kPageSize;
    layout_.pages_in_use = static_cast<uint32_t>(c.types.size());
    layout_.file_size = pages_ * kPageSize;
    source_ =
        std::make_unique<btrfile::PageSource>(::open(path_.c_str(), O_RDONLY), pages_ * kPageSize);
    source_->SetPageSize(kPageSize);
    order_ = std::make_unique<btrfile::PhysicalOrder>(layout_, *source_);
    order_->ReadAllocationTable();
  }
  ~TableFile() {
    order_.reset();
    source_.reset();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  btrfile::PhysicalOrder& order() { return *order_; }

 private:
  int fd_ = -1;
  std::string path_;
  uint64_t pages_ = 0;
  btrfile::FileLayout layout_;
  std::unique_ptr<btrfile::PageSource> source_;
  std::unique_ptr<btrfile::PhysicalOrder> order_;
};

// Asks `order` (over the file of `c`) for its candidates in every order.
void ExpectCandidates(btrfile::PhysicalOrder& order, const TableCase& c) {
  // What the table holds: its data entries up to the first pair that cannot be read, then (when
  // there is one) the first logical page of that pair as the unmapped rest.
  std::vector<uint32_t> expected;
  uint32_t damaged_from = UINT32_MAX;
  for (uint32_t logical = 1; logical <= c.types.size(); ++logical) {
    const uint32_t pair = (logical - 1) / kPerPair;
    if (std::find(c.unreadable_pairs.begin(), c.unreadable_pairs.end(), pair) !=
        c.unreadable_pairs.end()) {
      damaged_from = pair * kPerPair + 1;
      break;
    }
    if (c.types[logical - 1] == kD) expected.push_back(logical);
  }
  const uint64_t data = expected.size();
  if (damaged_from != UINT32_MAX) expected.push_back(damaged_from);

  ASSERT_EQ(order.candidate_count(), expected.size());
  const auto ask = [&](uint64_t index) {
    EXPECT_EQ(order.CandidateNumber(index), expected[index]) << "candidate " << index;
    EXPECT_EQ(order.TableRest(index), index >= data) << "candidate " << index;
  };
  const uint64_t n = expected.size();
  for (uint64_t i = 0; i < n; ++i) ask(i);
  for (uint64_t i = n; i-- > 0;) ask(i);
  // To and fro: a pass that turns back, one step each way.
  for (uint64_t i = 1; i + 1 < n; i += 3) ask(i + 1), ask(i), ask(i - 1), ask(i);
  // Jumps across the file, near and far, after and before the place asked last.
  uint64_t state = 12345;
  for (int k = 0; k < 2000 && n > 0; ++k) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    ask((state >> 33) % n);
  }
  if (n > 0) ask(n - 1), ask(0), ask(n - 1);
}

class DataPageOrder : public testing::TestWithParam<TableCase> {};

TEST_P(DataPageOrder, CandidateNumbersInEveryOrderAreTheTablesDataEntries) {
  TableFile file(GetParam());
  ExpectCandidates(file.order(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Tables, DataPageOrder,
    testing::Values(
        TableCase{"AllData", Runs({{kD, 1000}}), {}},
        TableCase{"DataFarApart",
                  Runs({{kD, 1},
                        {kV, 600},
                        {kD, 300},
                        {0, 400},
                        {kD, 1},
                        {0x80, 700},
                        {kD, 257},
                        {kV, 3},
                        {kD, 1}}),
                  {}},
        TableCase{"EveryThirdData",
                  [] {
                    std::vector<uint8_t> t(2000, kV);
                    for (std::size_t i = 2; i < t.size(); i += 3) t[i] = kD;
                    return t;
                  }(),
                  {}},
        TableCase{"NoData", Runs({{kV, 300}, {0, 200}}), {}},
        TableCase{"UnreadableFirstPair", Runs({{kD, 900}}), {0}},
        TableCase{"UnreadablePairInTheMiddle", Runs({{kD, 300}, {kV, 100}, {kD, 600}}), {5, 6}},
        TableCase{"UnreadableLastPair", Runs({{kD, 600}, {0x81, 30}, {kD, 120}}), {5}}),
    [](const testing::TestParamInfo<TableCase>& info) { return std::string(info.param.name); });

}  // namespace

// Readers of files of one shape (size, page size, pages counted) share a table only where they
// read the same one: a file whose table differs from the one held, from its first entry, in
// the middle, at its last or only where its reading stops, gets its own, and the first keeps
// its own answers.
TEST(DataPageOrderShared, ATableReadBesideAnotherOfTheSameShapeIsTheFilesOwn) {
  const std::vector<uint8_t> base = Runs({{kD, 300}, {kV, 200}, {kD, 256}});
  const auto changed = [&](std::size_t at) {
    std::vector<uint8_t> t = base;
    t[at] = t[at] == kD ? kV : kD;
    return t;
  };
  const TableCase first{"First", base, {}};
  const std::vector<TableCase> others = {
      {"Same", base, {}},
      {"FirstEntry", changed(0), {}},
      {"Middle", changed(400), {}},
      {"LastEntry", changed(base.size() - 1), {}},
      {"UnreadableLastPair", base, {5}},
  };
  TableFile held(first);
  for (const TableCase& other : others) {
    SCOPED_TRACE(other.name);
    TableFile file(other);
    ExpectCandidates(file.order(), other);
    ExpectCandidates(held.order(), first);
  }
  // And the other way: a table held first that is then read beside a damaged one.
  TableFile damaged(others.back());
  TableFile sound(first);
  ExpectCandidates(sound.order(), first);
  ExpectCandidates(damaged.order(), others.back());
}
