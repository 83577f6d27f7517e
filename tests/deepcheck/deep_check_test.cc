// The structure check over written files: one table of damage kinds, each with the exact
// findings it must give, and sound files (written ones of every shape, the real samples) that
// must give none.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "btrfile/byte_reader.h"
#include "btrfile/open_file.h"
#include "btrieve/engine_api.h"
#include "deepcheck/deep_check.h"
#include "platform/cp1251.h"
#include "platform/mapped_file.h"
#include "tests/support/btr_writer.h"
#include "tests/support/damage.h"
#include "tests/support/test_directory.h"

namespace {

using btrtest::EntryEdit;
using btrtest::Format;

constexpr std::size_t kRecords = 250;

// Key 0 a unique integer, key 1 linked duplicates (three records a value), key 2 a unique
// zstring, each index one page; variable-length files add a variable part of 20 bytes to every
// record.
btrtest::FileSpec Shape(Format format, bool variable = false) {
  btrtest::FileSpec spec;
  spec.format = format;
  spec.page_size = 4096;  // every key's index one leaf: the page of an entry is its root
  spec.record_length = 24;
  spec.variable = variable;
  spec.keys = {{{btrdamage::Seg(0, 4, 0x0100, 1)}},
               {{btrdamage::Seg(12, 4, 0x0101, 14)}},
               {{btrdamage::Seg(4, 8, 0x0100, 11)}}};
  return spec;
}

std::vector<uint8_t> Record(uint64_t i, bool variable) {
  std::vector<uint8_t> r(24, 0);
  for (int b = 0; b < 4; ++b) r[b] = static_cast<uint8_t>(i >> (8 * b));
  std::snprintf(reinterpret_cast<char*>(&r[4]), 8, "r%05u", static_cast<unsigned>(i));
  const uint64_t group = i / 3;
  for (int b = 0; b < 4; ++b) r[12 + b] = static_cast<uint8_t>(group >> (8 * b));
  for (int b = 16; b < 24; ++b) r[b] = static_cast<uint8_t>('a' + (i + b) % 26);
  if (variable)
    for (int b = 0; b < 20; ++b) r.push_back(static_cast<uint8_t>('A' + (i + b) % 26));
  return r;
}

std::vector<std::vector<uint8_t>> Records(bool variable) {
  std::vector<std::vector<uint8_t>> out;
  for (uint64_t i = 0; i < kRecords; ++i) out.push_back(Record(i, variable));
  return out;
}

// What a pass of another reader of the file hands the check before it runs: nothing, the pages
// of a whole pass forwards, of one that ends halfway, or of a whole pass backwards (pages out
// of order, of which the check can take only the first).
enum class Handed { kNothing, kForwards, kHalfway, kBackwards };

void PassHanding(const std::string& path, Handed handed, deepcheck::FileCheck& check) {
  std::unique_ptr<btrfile::OpenFile> pass;
  ASSERT_EQ(btrfile::OpenFile::Open(path, pass), 0) << path;
  pass->WatchCandidates(&check);
  const bool backwards = handed == Handed::kBackwards;
  const uint64_t most =
      handed == Handed::kHalfway ? pass->layout().record_count / 2 : uint64_t{UINT32_MAX};
  std::vector<uint8_t> record(65536);
  uint16_t operation = backwards ? btr::kOpStepLast : btr::kOpStepFirst;
  for (uint64_t read = 0; read < most; ++read) {
    uint32_t length = static_cast<uint32_t>(record.size());
    if (pass->Step(operation, record.data(), &length) != 0) break;  // its end, or damage
    operation = backwards ? btr::kOpStepPrevious : btr::kOpStepNext;
  }
  pass->WatchCandidates(nullptr);
}

// `narrow_bytes`: what one narrowed look may keep; 1 makes a look of 64 records.
// `fragment_bytes`: the bit map of fragments of one pass over the chains; 32 makes a range of
// one page, so that every page boundary is one between ranges.
std::vector<std::string> Findings(const std::string& path,
                                  uint64_t narrow_bytes = uint64_t{16} << 20,
                                  Handed handed = Handed::kNothing,
                                  uint64_t fragment_bytes = uint64_t{32} << 20) {
  std::unique_ptr<btrfile::OpenFile> file;
  EXPECT_EQ(btrfile::OpenFile::Open(path, file), 0) << path;
  std::vector<std::string> out;
  if (!file) return out;
  deepcheck::FileCheck check(*file);
  if (handed != Handed::kNothing) PassHanding(path, handed, check);
  deepcheck::Hooks hooks;
  hooks.stopped = [] { return false; };
  hooks.narrow_bytes = narrow_bytes;
  hooks.fragment_bytes = fragment_bytes;
  hooks.found = [&](const deepcheck::Finding& f) {
    EXPECT_EQ(f.text.rfind("! ", 0), 0u) << f.text;
    out.push_back(plat::Cp1251ToUtf8(f.text));
  };
  EXPECT_TRUE(check.Run(hooks));
  return out;
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += "  " + l + "\n";
  return out;
}

// What a file written sound tells about where its parts are, for the expected lines.
struct Layout {
  std::vector<uint64_t> addresses;   // of every record, in physical order
  std::vector<uint32_t> roots;       // of every key
  std::vector<uint32_t> data_pages;  // numbers of the data pages, in order
  std::vector<uint64_t> physical;    // 6.x: physical page of each data page
  std::vector<uint8_t> bytes;        // the whole file
  uint16_t variable_pointer = 0;
  uint16_t page_size = 0;
  uint32_t pages_in_use = 0;  // as the header counts them
};

Layout Learn(const std::string& path, const btrtest::WriteReport& report) {
  Layout l;
  std::unique_ptr<btrfile::OpenFile> file;
  EXPECT_EQ(btrfile::OpenFile::Open(path, file), 0);
  if (!file) return l;
  file->ForEachRecord([&](btrfile::RecordAddress a, std::span<const uint8_t>) {
    l.addresses.push_back(a);
    return true;
  });
  for (const auto& index : report.indexes) l.roots.push_back(index.root);
  l.page_size = file->layout().page_size;
  for (uint64_t first : report.first_record_of_data_page) {
    const uint32_t number = static_cast<uint32_t>(l.addresses[first] / l.page_size);
    l.data_pages.push_back(number);
    uint64_t physical = number;
    if (file->layout().is_6x()) file->physical_order().MapLogical(number, 'D', physical);
    l.physical.push_back(physical);
  }
  l.variable_pointer = file->layout().variable_pointer_offset;
  l.pages_in_use = file->layout().pages_in_use;
  l.bytes = btrdamage::ReadAll(path);
  return l;
}

std::string At(const Layout& l, uint64_t r) {
  return "запись #" + std::to_string(r + 1) + " (адрес " + std::to_string(l.addresses[r]) + ")";
}

// Where record r's variable pointer lies in the file.
std::size_t PointerAt(const Layout& l, uint64_t r) {
  const uint64_t number = l.addresses[r] / l.page_size;
  uint64_t physical = number;
  for (std::size_t i = 0; i < l.data_pages.size(); ++i)
    if (l.data_pages[i] == number) physical = l.physical[i];
  return physical * l.page_size + l.addresses[r] % l.page_size + l.variable_pointer;
}

// The page of record r's first fragment, from the bytes of its slot.
uint32_t FragmentPage(const Layout& l, uint64_t r) {
  btrfile::VariablePointer p;
  btrfile::ByteReader(l.bytes).VarPointer(PointerAt(l, r), p);
  return p.page;
}

// Budgets of the fragment bit map that split the pages of a small file into many ranges: one
// page a range, three and a part, a few dozen.
constexpr uint64_t kRangeBudgets[] = {32, 100, 1000};

// A family a case needs.
enum class Only { kAny, k6x, k5x };

struct DamageCase {
  const char* name;
  Only only = Only::kAny;
  bool variable = false;
  std::function<void(btrtest::Damage&)> damage;
  std::function<std::vector<std::string>(const Layout&)> expected;
  // Bytes changed after the file is written, when the writer has no knob for the damage.
  std::function<void(btrdamage::Bytes&)> patch = nullptr;
  // Records written and then deleted, in the sound file too.
  std::vector<uint64_t> deleted = {};
};

// Four bytes as two 16-bit words, high word first.
uint32_t Swapped(const btrdamage::Bytes& b, std::size_t at) {
  return uint32_t{b[at]} << 16 | uint32_t{b[at + 1]} << 24 | b[at + 2] | uint32_t{b[at + 3]} << 8;
}
void PutSwapped(btrdamage::Bytes& b, std::size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 16), b[at + 1] = static_cast<uint8_t>(v >> 24);
  b[at + 2] = static_cast<uint8_t>(v), b[at + 3] = static_cast<uint8_t>(v >> 8);
}
uint16_t PageSize(const btrdamage::Bytes& b) {
  return static_cast<uint16_t>(b[8] | b[9] << 8);
}

// One page of zeros after the last; 5.x: counted in the header, and naming itself.
void AppendPage(btrdamage::Bytes& b, bool counted) {
  const uint16_t ps = PageSize(b);
  const uint32_t number = static_cast<uint32_t>(b.size() / ps);
  b.resize(b.size() + ps, 0);
  if (!counted) return;
  PutSwapped(b, 0x26, number + 1);
  PutSwapped(b, std::size_t{number} * ps, number);
}

// 6.x: a copy of key 0's index page (its only one) after the last page, under a logical page of
// its own that both copies of the table type as an index page of key 0 and the header counts;
// no entry leads to it.
void AppendUnreachedIndexPage(btrdamage::Bytes& b) {
  const uint16_t ps = PageSize(b);
  const uint32_t logical = Swapped(b, 0x26) + 1;
  const uint32_t physical = static_cast<uint32_t>(b.size() / ps);
  const auto put_ref = [&](std::size_t at, uint32_t page, uint8_t type) {
    b[at] = static_cast<uint8_t>(page >> 16), b[at + 1] = type;
    b[at + 2] = static_cast<uint8_t>(page), b[at + 3] = static_cast<uint8_t>(page >> 8);
  };
  uint32_t index_page = 0;
  for (std::size_t n = 1; n < ps / 4u - 2u && index_page == 0; ++n)
    if (const std::size_t at = 2u * ps + 4 + 4 * n; b[at + 1] == 0x80)
      index_page = uint32_t{b[at]} << 16 | uint32_t{b[at + 3]} << 8 | b[at + 2];
  ASSERT_NE(index_page, 0u);
  b.insert(b.end(), b.begin() + std::size_t{index_page} * ps,
           b.begin() + (std::size_t{index_page} + 1) * ps);
  put_ref(std::size_t{physical} * ps, logical, 0x80);
  for (const std::size_t pat : {2u * ps, 3u * ps}) put_ref(pat + 4 + 4 * logical, physical, 0x80);
  for (const std::size_t fcr : {std::size_t{0}, std::size_t{ps}})
    PutSwapped(b, fcr + 0x26, logical);
}

// 5.x: the end of the deleted chain (its first deleted slot) made to lead back to its head.
void LoopDeletedChain(btrdamage::Bytes& b) {
  const uint32_t head = Swapped(b, 0x10);
  uint32_t at = head;
  for (int steps = 0; Swapped(b, at) != 0xFFFFFFFF && steps < 1000; ++steps) at = Swapped(b, at);
  PutSwapped(b, at, head);
}

class DeepCheckDamage : public ::testing::TestWithParam<Format> {};

TEST_P(DeepCheckDamage, EachDamageKindGivesItsExactFindings) {
  const Format format = GetParam();
  const bool six = format != Format::k5x;
  const auto root = [](const Layout& l, int k) { return std::to_string(l.roots[k]); };
  std::vector<uint64_t> many;  // 150 records: 100 of the even ones, 50 of the odd ones
  for (uint64_t r = 0; r < 200; r += 2) many.push_back(r);
  for (uint64_t r = 1; r < 100; r += 2) many.push_back(r);
  std::sort(many.begin(), many.end());
  const DamageCase cases[] = {
      {"EntryRemoved", Only::kAny, false,
       [](btrtest::Damage& d) {
         d.entry_edits = {{EntryEdit::Kind::kDrop, 0, 10, 0}};
       },
       [](const Layout& l) {
         return std::vector<std::string>{"! Ключ 0: " + At(l, 10) + " отсутствует в индексе"};
       }},
      {"EntryAddedForAnIndexedRecord", Only::kAny, false,
       [](btrtest::Damage& d) {
         d.entry_edits = {{EntryEdit::Kind::kTwice, 2, 10, 0}};
       },
       [&](const Layout& l) {
         return std::vector<std::string>{"! Ключ 2: " + At(l, 10) + " в индексе дважды (страница " +
                                         root(l, 2) + ")"};
       }},
      {"EntryPointingAtAnotherRecord", Only::kAny, false,
       [](btrtest::Damage& d) {
         d.entry_edits = {{EntryEdit::Kind::kPointAt, 0, 10, 20}};
       },
       [&](const Layout& l) {
         return std::vector<std::string>{
             "! Ключ 0: элемент индекса на странице " + root(l, 0) + " ведёт к записи #21 (адрес " +
                 std::to_string(l.addresses[20]) + "), в которой другое значение ключа",
             "! Ключ 0: " + At(l, 10) + " отсутствует в индексе"};
       }},
      {"KeyBytesChangedInTheDataPage", Only::kAny, false,
       [](btrtest::Damage& d) {
         d.key_bytes_changed = btrtest::KeyBytesChange{2, 30};
       },
       [&](const Layout& l) {
         return std::vector<std::string>{
             "! Ключ 2: элемент индекса на странице " + root(l, 2) + " ведёт к записи #31 (адрес " +
             std::to_string(l.addresses[30]) + "), в которой другое значение ключа"};
       }},
      {"HeaderCountOneTooMany", Only::kAny, false,
       [](btrtest::Damage& d) { d.record_count_delta = 1; },
       [](const Layout&) {
         return std::vector<std::string>{"! Записей в заголовке файла 251, найдено 250"};
       }},
      {"HeaderCountOneTooFew", Only::kAny, false,
       [](btrtest::Damage& d) { d.record_count_delta = -1; },
       [](const Layout&) {
         return std::vector<std::string>{"! Записей в заголовке файла 249, найдено 250"};
       }},
      {"TwoDamagesInTwoKeys", Only::kAny, false,
       [](btrtest::Damage& d) {
         d.entry_edits = {{EntryEdit::Kind::kDrop, 0, 5, 0}, {EntryEdit::Kind::kDrop, 2, 7, 0}};
       },
       [](const Layout& l) {
         return std::vector<std::string>{"! Ключ 0: " + At(l, 5) + " отсутствует в индексе",
                                         "! Ключ 2: " + At(l, 7) + " отсутствует в индексе"};
       }},
      {"HundredAndFiftyRecordsMissingFromOneKey", Only::kAny, false,
       [&](btrtest::Damage& d) {
         for (uint64_t r : many) d.entry_edits.push_back({EntryEdit::Kind::kDrop, 2, r, 0});
       },
       [&](const Layout& l) {
         std::vector<std::string> lines;
         for (uint64_t r : many)
           lines.push_back("! Ключ 2: " + At(l, r) + " отсутствует в индексе");
         return lines;
       }},
      {"DuplicateChainBrokenInTheMiddle", Only::kAny, false,
       [](btrtest::Damage& d) {
         d.index = btrtest::IndexDamage{btrtest::IndexFault::kChainBroken, 1, 4};
       },
       [](const Layout& l) {
         // Values 4, 5, ... are each held by records 3v, 3v + 1, 3v + 2: the second of value 4.
         return std::vector<std::string>{
             "! Ключ 1: цепочка дубликатов разорвана после записи #14 "
             "(адрес " +
             std::to_string(l.addresses[13]) + "): цепочка кончается раньше"};
       }},
      {"EntriesOutOfOrder", Only::kAny, false,
       [](btrtest::Damage& d) {
         d.index = btrtest::IndexDamage{btrtest::IndexFault::kOutOfOrder, 0, 20};
       },
       [&](const Layout& l) {
         return std::vector<std::string>{"! Ключ 0, страница индекса " + root(l, 0) +
                                         ": элементы индекса не по порядку"};
       }},
      {"EntryCountBeyondThePage", Only::kAny, false,
       [](btrtest::Damage& d) {
         d.index = btrtest::IndexDamage{btrtest::IndexFault::kEntryCount, 2, 0};
       },
       [&](const Layout& l) {
         return std::vector<std::string>{
             "! Ключ 2, страница индекса " + root(l, 2) +
             ": число элементов больше, чем вмещает страница; записи с этим индексом не "
             "сверялись"};
       }},
      {"PatEntryDoubled", Only::k6x, false, [](btrtest::Damage& d) { d.pat_entry_doubled = 1; },
       [](const Layout& l) {
         const std::string l1 = std::to_string(l.data_pages[1]);
         const std::string l2 = std::to_string(l.data_pages[2]);
         const std::string p2 = std::to_string(l.physical[2]);
         return std::vector<std::string>{"! Таблица страниц: логическая страница " + l1 +
                                             " ('D'): физическая страница " + p2 +
                                             " называет себя логической страницей " + l2 + " ('D')",
                                         "! Таблица страниц: физическая страница " + p2 +
                                             " под логическими страницами " + l1 + " и " + l2};
       }},
      {"PageUnderNoPatEntry", Only::k6x, false, [](btrtest::Damage&) {},
       [](const Layout& l) {
         return std::vector<std::string>{"! Таблица страниц: физическая страница " +
                                         std::to_string(l.bytes.size() / l.page_size) +
                                         " не учтена ни в одной записи таблицы"};
       },
       [](btrdamage::Bytes& b) { AppendPage(b, false); }},
      {"PageOfNoKind", Only::k5x, false, [](btrtest::Damage&) {},
       [](const Layout& l) {
         return std::vector<std::string>{
             "! Страница " + std::to_string(l.bytes.size() / l.page_size) +
             ": не страница данных, не страница переменных частей и не индексная страница, до "
             "которой доходит обход ключа"};
       },
       [](btrdamage::Bytes& b) { AppendPage(b, true); }},
      // Each page the header counts past the end is not a finding of its own (a fuzzer's
      // case: 539 million of them took minutes).
      {"HeaderPageCountPastTheEnd", Only::k5x, false, [](btrtest::Damage&) {},
       [](const Layout& l) {
         return std::vector<std::string>{"! Страниц в заголовке файла 538976288, в файле " +
                                         std::to_string(l.bytes.size() / l.page_size)};
       },
       [](btrdamage::Bytes& b) {
         const uint8_t count[4] = {0x20, 0x20, 0x20, 0x20};  // 0x20202020, swapped
         std::copy(count, count + 4, b.begin() + 0x26);
       }},
      {"IndexPageTheWalkDoesNotReach", Only::k6x, false, [](btrtest::Damage&) {},
       [](const Layout& l) {
         return std::vector<std::string>{
             "! Таблица страниц: логическая страница " + std::to_string(l.pages_in_use + 1) +
             " (индекс ключа 0): индексная страница, до которой не доходит обход ключа"};
       },
       AppendUnreachedIndexPage},
      // Key 2's root is key 0's root page.
      {"PageReachedByTwoKeys", Only::k5x, false, [](btrtest::Damage&) {},
       [&](const Layout& l) {
         return std::vector<std::string>{
             "! Ключ 2, страница индекса " + root(l, 0) +
             ": страница принадлежит индексу другого ключа; записи с этим индексом не "
             "сверялись"};
       },
       [](btrdamage::Bytes& b) {
         constexpr std::size_t kKey0 = 0x110, kKey2 = 0x110 + 2 * 30;  // one segment each
         std::copy(b.begin() + kKey0, b.begin() + kKey0 + 4, b.begin() + kKey2);
       }},
      {"DeletedChainLooping",
       Only::k5x,
       false,
       [](btrtest::Damage&) {},
       [](const Layout&) {
         return std::vector<std::string>{
             "! Цепочка удалённых записей повреждена (зациклена или ведёт не к записи): записи "
             "не сверялись"};
       },
       LoopDeletedChain,
       {3, 40, 41, 200}},
      {"FragmentSharedByTwoRecords", Only::kAny, true,
       [](btrtest::Damage& d) { d.fragment_shared = 40; },
       [](const Layout& l) {
         return std::vector<std::string>{
             "! Запись #41 (адрес " + std::to_string(l.addresses[40]) +
             "): фрагмент переменной части принадлежит и другой записи или цепочка зациклена "
             "(страница " +
             std::to_string(FragmentPage(l, 39)) + ")"};
       }},
  };
  const std::filesystem::path dir = btrtest::FreshTestDirectory("deepcheck");
  for (const DamageCase& c : cases) {
    if ((c.only == Only::k6x && !six) || (c.only == Only::k5x && six)) continue;
    SCOPED_TRACE(c.name);
    btrtest::FileSpec sound_spec = Shape(format, c.variable);
    sound_spec.deleted = c.deleted;
    btrtest::FileSpec spec = sound_spec;
    c.damage(spec.damage);
    const std::string sound = (dir / (std::string(c.name) + ".sound")).string();
    const std::string damaged = (dir / (std::string(c.name) + ".dbt")).string();
    btrtest::WriteReport report;
    std::string error;
    ASSERT_TRUE(btrtest::WriteBtrieveFile(sound, sound_spec, Records(c.variable), &report, &error))
        << error;
    ASSERT_TRUE(btrtest::WriteBtrieveFile(damaged, spec, Records(c.variable), nullptr, &error))
        << error;
    if (c.patch) {
      btrdamage::Bytes bytes = btrdamage::ReadAll(damaged);
      c.patch(bytes);
      ASSERT_TRUE(btrdamage::WriteAll(damaged, bytes));
    }
    const std::vector<std::string> expected = c.expected(Learn(sound, report));
    const std::vector<std::string> found = Findings(damaged);
    EXPECT_EQ(found, expected) << "found:\n" << Lines(found) << "expected:\n" << Lines(expected);
    // Differences spread over many looks are named alike, and so are records taken from the
    // pages another reader's pass handed over, whole or in part.
    EXPECT_EQ(Findings(damaged, 1), expected);
    for (const Handed handed : {Handed::kForwards, Handed::kHalfway, Handed::kBackwards})
      EXPECT_EQ(Findings(damaged, uint64_t{16} << 20, handed), expected)
          << "handed over " << static_cast<int>(handed);
    // Fragments checked over many ranges of pages, one page or a few pages and a part each.
    for (const uint64_t fragment_bytes : kRangeBudgets) {
      EXPECT_EQ(Findings(damaged, uint64_t{16} << 20, Handed::kNothing, fragment_bytes), expected)
          << "fragments in ranges of " << fragment_bytes << " bytes";
      EXPECT_TRUE(Findings(sound, uint64_t{16} << 20, Handed::kNothing, fragment_bytes).empty());
    }
    EXPECT_TRUE(Findings(sound).empty()) << Lines(Findings(sound));
  }
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Formats, DeepCheckDamage,
                         ::testing::Values(Format::k5x, Format::k60, Format::k61));

// Chains of several fragments: 40 records with a variable part of 2500 bytes over pages of 1024,
// each chain over three or four pages.
constexpr std::size_t kChainRecords = 40;

std::vector<std::vector<uint8_t>> LongRecords() {
  std::vector<std::vector<uint8_t>> out;
  for (uint64_t i = 0; i < kChainRecords; ++i) {
    std::vector<uint8_t> r = Record(i, false);
    for (int b = 0; b < 2500; ++b) r.push_back(static_cast<uint8_t>('A' + (i + b) % 26));
    out.push_back(r);
  }
  return out;
}

// One fragment of a record's chain: the pointer that names it, its physical page, and where its
// own pointer to the next fragment lies in the file (0 when it has none).
struct Link {
  btrfile::VariablePointer named;
  uint64_t physical = 0;
  std::size_t next_at = 0;
};
using Chains = std::vector<std::vector<Link>>;  // per record, in physical order

Chains LearnChains(const std::string& path, const Layout& l) {
  std::unique_ptr<btrfile::OpenFile> file;
  EXPECT_EQ(btrfile::OpenFile::Open(path, file), 0);
  Chains chains(l.addresses.size());
  if (!file) return chains;
  const bool six = file->layout().is_6x();
  const std::size_t top = (l.page_size - 1u) / 2u;
  const btrfile::ByteReader bytes(l.bytes);
  for (std::size_t r = 0; r < chains.size(); ++r) {
    btrfile::VariablePointer p;
    bytes.VarPointer(PointerAt(l, r), p);
    while (!p.none() && chains[r].size() < 16) {
      uint64_t physical = p.page;
      if (six) file->physical_order().MapLogical(p.page, 'V', physical);
      uint16_t entry = 0;
      bytes.U16(physical * l.page_size + 2 * (top - p.fragment), entry);
      const bool chained = six || (entry & 0x8000) != 0;
      const std::size_t start = physical * l.page_size + (entry & 0x7FFFu);
      chains[r].push_back({p, physical, chained ? start : 0});
      if (!chained) break;
      bytes.VarPointer(start, p);
    }
  }
  return chains;
}

void PutPointer(btrdamage::Bytes& b, std::size_t at, const btrfile::VariablePointer& p) {
  b[at] = static_cast<uint8_t>(p.page >> 16), b[at + 1] = static_cast<uint8_t>(p.page);
  b[at + 2] = static_cast<uint8_t>(p.page >> 8), b[at + 3] = p.fragment;
}

std::string Held(const Layout& l, uint64_t r, uint32_t page) {
  return "! Запись #" + std::to_string(r + 1) + " (адрес " + std::to_string(l.addresses[r]) +
         "): фрагмент переменной части принадлежит и другой записи или цепочка зациклена "
         "(страница " +
         std::to_string(page) + ")";
}

struct ChainCase {
  const char* name;
  std::function<void(btrdamage::Bytes&, const Layout&, const Chains&)> patch;
  std::function<std::vector<std::string>(const Layout&, const Chains&)> expected;
  // The fragments no chain reaches after the damage: record, and its first step left out. 5.x
  // names each page that held only such fragments.
  std::vector<std::pair<std::size_t, std::size_t>> dropped;
};

// 5.x: the lines for the variable pages whose every fragment is dropped.
std::vector<std::string> Unreached(
    const Chains& chains, const std::vector<std::pair<std::size_t, std::size_t>>& dropped) {
  std::set<uint64_t> reached, left;
  for (std::size_t r = 0; r < chains.size(); ++r)
    for (std::size_t step = 0; step < chains[r].size(); ++step) {
      const bool gone = std::any_of(dropped.begin(), dropped.end(), [&](const auto& d) {
        return d.first == r && step >= d.second;
      });
      (gone ? left : reached).insert(chains[r][step].physical);
    }
  std::vector<std::string> lines;
  for (const uint64_t page : left)
    if (!reached.contains(page))
      lines.push_back("! Страница " + std::to_string(page) +
                      ": не страница данных, не страница переменных частей и не индексная "
                      "страница, до которой доходит обход ключа");
  return lines;
}

class DeepCheckChains : public ::testing::TestWithParam<Format> {};

// The fragment check over ranges of pages of every size must name what the one range names:
// chains that join another one past its first page, loops that close on an earlier page, a
// record whose first shared fragment lies in a later range than one after it, and more
// records with a shared fragment than one round of passes keeps.
TEST_P(DeepCheckChains, EachChainDamageGivesTheSameFindingsInEveryRange) {
  const Format format = GetParam();
  // Record `r`'s second fragment made to lead back to its first.
  const auto loop = [](btrdamage::Bytes& b, const Chains& c, std::size_t r) {
    PutPointer(b, c[r][1].next_at, c[r][0].named);
  };
  const ChainCase cases[] = {
      {"RecordJoinsAnotherChainOnItsSecondPage",
       [](btrdamage::Bytes& b, const Layout& l, const Chains& c) {
         PutPointer(b, PointerAt(l, 12), c[3][1].named);
       },
       [](const Layout& l, const Chains& c) {
         return std::vector<std::string>{Held(l, 12, c[3][1].named.page)};
       },
       {{12, 0}}},
      {"ChainLoopsBackToItsFirstPage",
       [&](btrdamage::Bytes& b, const Layout&, const Chains& c) { loop(b, c, 5); },
       [](const Layout& l, const Chains& c) {
         return std::vector<std::string>{Held(l, 5, c[5][0].named.page)};
       },
       {{5, 2}}},
      // Record 9 meets the loop's second fragment first, on a page after its first: a range
      // before the one of its first problem finds a later one.
      {"LaterRecordJoinsALoop",
       [&](btrdamage::Bytes& b, const Layout& l, const Chains& c) {
         loop(b, c, 5);
         PutPointer(b, PointerAt(l, 9), c[5][1].named);
       },
       [](const Layout& l, const Chains& c) {
         return std::vector<std::string>{Held(l, 5, c[5][0].named.page),
                                         Held(l, 9, c[5][1].named.page)};
       },
       {{5, 2}, {9, 0}}},
      // Record 2 takes the second fragment of record 35's chain, on a late page, which records
      // 20 and 35 then meet; records 25 and 26 meet the second fragment of record 3's, on an
      // early page. An earlier range finds the later records' problems before a later range
      // finds record 20's, with more of them than the passes keep (two, in small budgets).
      {"EarlierRecordsProblemInALaterRange",
       [](btrdamage::Bytes& b, const Layout& l, const Chains& c) {
         PutPointer(b, PointerAt(l, 2), c[35][1].named);
         PutPointer(b, PointerAt(l, 20), c[35][1].named);
         PutPointer(b, PointerAt(l, 25), c[3][1].named);
         PutPointer(b, PointerAt(l, 26), c[3][1].named);
       },
       [](const Layout& l, const Chains& c) {
         return std::vector<std::string>{
             Held(l, 20, c[35][1].named.page), Held(l, 25, c[3][1].named.page),
             Held(l, 26, c[3][1].named.page), Held(l, 35, c[35][1].named.page)};
       },
       {{2, 0}, {20, 0}, {25, 0}, {26, 0}}},
      {"TenRecordsJoinOneChain",
       [](btrdamage::Bytes& b, const Layout& l, const Chains& c) {
         for (std::size_t r = 20; r < 30; ++r) PutPointer(b, PointerAt(l, r), c[3][1].named);
       },
       [](const Layout& l, const Chains& c) {
         std::vector<std::string> lines;
         for (std::size_t r = 20; r < 30; ++r) lines.push_back(Held(l, r, c[3][1].named.page));
         return lines;
       },
       {{20, 0}, {21, 0}, {22, 0}, {23, 0}, {24, 0}, {25, 0}, {26, 0}, {27, 0}, {28, 0}, {29, 0}}},
  };
  const std::filesystem::path dir = btrtest::FreshTestDirectory("deepcheck");
  btrtest::FileSpec spec = Shape(format, true);
  spec.page_size = 1024;
  const std::string sound = (dir / "chains.sound").string();
  btrtest::WriteReport report;
  std::string error;
  ASSERT_TRUE(btrtest::WriteBtrieveFile(sound, spec, LongRecords(), &report, &error)) << error;
  const Layout layout = Learn(sound, report);
  const Chains chains = LearnChains(sound, layout);
  for (const auto& chain : chains) ASSERT_GE(chain.size(), 3u);
  for (const uint64_t fragment_bytes : kRangeBudgets)
    EXPECT_TRUE(Findings(sound, uint64_t{16} << 20, Handed::kNothing, fragment_bytes).empty());
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.name);
    btrdamage::Bytes bytes = layout.bytes;
    c.patch(bytes, layout, chains);
    const std::string damaged = (dir / (std::string(c.name) + ".dbt")).string();
    ASSERT_TRUE(btrdamage::WriteAll(damaged, bytes));
    std::vector<std::string> expected = c.expected(layout, chains);
    if (format == Format::k5x)
      for (const std::string& line : Unreached(chains, c.dropped)) expected.push_back(line);
    const std::vector<std::string> found = Findings(damaged);
    EXPECT_EQ(found, expected) << "found:\n" << Lines(found) << "expected:\n" << Lines(expected);
    for (const uint64_t fragment_bytes : kRangeBudgets)
      EXPECT_EQ(Findings(damaged, uint64_t{16} << 20, Handed::kNothing, fragment_bytes), expected)
          << "fragments in ranges of " << fragment_bytes << " bytes";
  }
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Formats, DeepCheckChains,
                         ::testing::Values(Format::k5x, Format::k60, Format::k61));

// A 5.x file of 250 records whose length says 16 million pages (a sparse end past the pages
// the header counts): its fragments are checked past the one range, and it gives what the file
// gives without its end.
TEST(DeepCheckChains, FewRecordsInAFileOfManyPages) {
  const std::filesystem::path dir = btrtest::FreshTestDirectory("deepcheck");
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "a fragment shared" : "sound");
    btrtest::FileSpec spec = Shape(Format::k5x, true);
    if (shared) spec.damage.fragment_shared = 40;
    const std::string path = (dir / "many-pages.dbt").string();
    std::string error;
    ASSERT_TRUE(btrtest::WriteBtrieveFile(path, spec, Records(true), nullptr, &error)) << error;
    const std::vector<std::string> small = Findings(path);
    EXPECT_EQ(small.size(), shared ? 1u : 0u) << Lines(small);
    std::error_code failed;
    std::filesystem::resize_file(path, uint64_t{64} << 30, failed);  // 16 Mi pages of 4096
    if (failed) GTEST_SKIP() << "no sparse file of 64 GiB here: " << failed.message();
    EXPECT_EQ(Findings(path), small);
    std::filesystem::remove(path);
  }
  std::filesystem::remove_all(dir);
}

// Every shape the damage tests write, with full index pages and with deep trees of few entries
// a page, and both places of the chain bytes in variable-length files.
TEST(DeepCheckSound, WrittenFilesOfEveryShapeGiveNoFinding) {
  const std::filesystem::path dir = btrtest::FreshTestDirectory("deepcheck");
  for (const btrdamage::Template& t : btrdamage::Templates()) {
    for (uint16_t entries : {0, 4}) {
      for (bool chains_first : {false, true}) {
        if (chains_first && !t.shape.variable) continue;
        SCOPED_TRACE(std::string(t.name) + " entries " + std::to_string(entries) +
                     (chains_first ? " chains first" : ""));
        btrtest::FileSpec spec = t.shape;
        spec.index_page_entries = entries;
        spec.chains_before_variable_pointer = chains_first;
        const std::string path = (dir / (std::string(t.name) + ".dbt")).string();
        std::string error;
        ASSERT_TRUE(btrtest::WriteBtrieveFile(
            path, spec,
            [&](uint64_t i, std::vector<uint8_t>& r) {
              if (i >= t.records) return false;
              r = btrdamage::TemplateRecord(i, spec.record_length, t.max_var);
              return true;
            },
            nullptr, &error))
            << error;
        const uint64_t mappings = plat::MappingsMade();
        const std::vector<std::string> found = Findings(path);
        EXPECT_TRUE(found.empty()) << Lines(found);
        // The pages it reads do not stay mapped in with the process: none comes from a mapping.
        EXPECT_EQ(plat::MappingsMade(), mappings);
        EXPECT_TRUE(Findings(path, uint64_t{16} << 20, Handed::kForwards).empty());
        for (const uint64_t fragment_bytes : kRangeBudgets)
          EXPECT_TRUE(Findings(path, uint64_t{16} << 20, Handed::kNothing, fragment_bytes).empty())
              << "fragments in ranges of " << fragment_bytes << " bytes";
      }
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(DeepCheckSound, RealSamplesGiveNoFinding) {
  const std::filesystem::path samples(BTRCHECK_SAMPLES_DIR);
  if (!std::filesystem::is_directory(samples)) GTEST_SKIP() << "no samples at " << samples;
  for (const char* name :
       {"VARIABLE.DAT", "MBBSEMU.DAT", "GALTELA.DAT", "WGSMENU2.DAT", "MULTIACS.DAT"}) {
    SCOPED_TRACE(name);
    const std::vector<std::string> found = Findings((samples / name).string());
    EXPECT_TRUE(found.empty()) << Lines(found);
  }
}

}  // namespace
