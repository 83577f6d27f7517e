// The index walk over copies of the real sample files damaged in one place each: the pass by
// the damaged key reads the records before the damage and then answers 2, from either end; a
// new pass starts again; the position stays where it was; the other keys read as before.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/btrfile_keys/key_reader.h"
#include "tests/btrfile_keys/sample_image.h"

namespace btrfile {
namespace {

using keytest::Image;
using keytest::KeyRead;
using keytest::ReadByKey;

// Records read by the damaged key before it answers 2, forwards and backwards.
struct Expect {
  std::size_t forward = 0;
  std::size_t backward = 0;
  // The records read are those of the sound file, in its order; not where the damage moved
  // entries about.
  bool sound_order = true;
};

struct DamageCase {
  const char* name;
  const char* sample;
  int key;
  std::function<Expect(Image&)> damage;
};

inline void PrintTo(const DamageCase& c, std::ostream* os) {
  *os << c.name;
}

// VARIABLE key 1 holds record i's number i, unique: an entry's value is its place in the order.
int16_t Value(const Image& image, std::size_t entry) {
  return static_cast<int16_t>(image.U16(entry + 4));
}

// The members of GALTELA key 1's chain of "DEFAULT" (entry 1), as slot offsets and addresses.
struct Chain {
  std::vector<std::size_t> slots;
  std::vector<uint32_t> addresses;
};
constexpr std::size_t kGaltelaChainAt = 952;  // key 1's chain pointers in the slot

Chain DefaultChain(const Image& image) {
  Chain chain;
  const std::size_t root = image.Root(1);
  for (uint32_t a = image.Swapped(image.PointerAt(image.Entry(root, 1, 1), 1));
       a != 0xFFFFFFFF && chain.slots.size() < 100;
       a = image.Swapped(image.Slot(a) + kGaltelaChainAt + 4)) {
    chain.addresses.push_back(a);
    chain.slots.push_back(image.Slot(a));
  }
  return chain;
}

std::vector<DamageCase> Cases() {
  constexpr uint32_t kOutside = 0x00FFFF00;
  constexpr uint32_t kDataPage = 3;  // VARIABLE: the first data page
  return {
      {"RootOutsideTheFile", "VARIABLE.DAT", 1,
       [](Image& im) {
         im.PutReference(im.KeyDefinition(1), kOutside, 1);
         return Expect{0, 0};
       }},
      {"RootIsADataPage", "VARIABLE.DAT", 0,
       [](Image& im) {
         im.PutReference(im.KeyDefinition(0), kDataPage, 0);
         return Expect{0, 0};
       }},
      {"ChildOutsideTheFile", "VARIABLE.DAT", 1,
       [](Image& im) {
         const std::size_t root = im.Root(1);
         im.PutReference(im.Entry(root, 1, 3), kOutside, 1);
         return Expect{Value(im, im.Entry(root, 1, 2)) + 1u,
                       1024u - Value(im, im.Entry(root, 1, 3))};
       }},
      {"ChildIsADataPage", "VARIABLE.DAT", 1,
       [](Image& im) {
         const std::size_t root = im.Root(1);
         im.PutReference(im.Entry(root, 1, 3), kDataPage, 1);
         return Expect{Value(im, im.Entry(root, 1, 2)) + 1u,
                       1024u - Value(im, im.Entry(root, 1, 3))};
       }},
      {"ChildIsTheRoot", "VARIABLE.DAT", 1,
       [](Image& im) {
         const std::size_t root = im.Root(1);
         im.PutReference(im.Entry(root, 1, 3), im.Reference(im.KeyDefinition(1)), 1);
         return Expect{Value(im, im.Entry(root, 1, 2)) + 1u,
                       1024u - Value(im, im.Entry(root, 1, 3))};
       }},
      {"EntryLengthThatCannotBe", "VARIABLE.DAT", 0,
       [](Image& im) {
         im.PutU16(im.KeyDefinition(0) + 0x0C, static_cast<uint16_t>(im.EntryLength(0) - 4));
         return Expect{0, 0};
       }},
      {"RightmostChildOutsideTheFile", "VARIABLE.DAT", 1,
       [](Image& im) {
         const std::size_t root = im.Root(1);
         const int n = im.Count(root);
         im.PutReference(root + 8, kOutside, 1);
         return Expect{Value(im, im.Entry(root, 1, n - 1)) + 1u, 0};
       }},
      {"PageMetTwice", "VARIABLE.DAT", 1,
       [](Image& im) {
         // Entries 4 and 5 lead to the same leaf: forwards it is met again, backwards its keys
         // are too small for the entry after them.
         const std::size_t root = im.Root(1);
         const std::size_t leaf = im.Child(root, 1, 4);
         im.PutReference(im.Entry(root, 1, 5), im.Reference(im.Entry(root, 1, 4)), 1);
         return Expect{Value(im, im.Entry(root, 1, 4)) + 1u,
                       1024u - Value(im, im.Entry(root, 1, 5)) + im.Count(leaf), false};
       }},
      {"PageOfAnotherNumber5x", "VARIABLE.DAT", 1,
       [](Image& im) {
         // The leaf's own number (its first 4 bytes) names the page after it.
         const std::size_t root = im.Root(1);
         const std::size_t leaf = im.Child(root, 1, 3);
         im.PutSwapped(leaf, im.Swapped(leaf) + 1);
         return Expect{Value(im, im.Entry(root, 1, 2)) + 1u,
                       1024u - Value(im, im.Entry(root, 1, 3))};
       }},
      {"InteriorRootWithoutEntries", "VARIABLE.DAT", 1,
       [](Image& im) {
         // Only the rightmost child is left: the root of an empty index is a leaf.
         im.PutU16(im.Root(1) + 6, 0);
         return Expect{0, 0};
       }},
      {"EqualEntriesInAKeyWithoutDuplicates", "VARIABLE.DAT", 1,
       [](Image& im) {
         // A leaf's second entry made a copy of its first, record pointer and all: the record
         // agrees with it, only the order of a unique key does not.
         const std::size_t leaf = im.Child(im.Root(1), 1, 2);
         const std::size_t first = im.Entry(leaf, 1, 0), second = im.Entry(leaf, 1, 1);
         const auto v = static_cast<std::size_t>(Value(im, second));
         std::copy(im.bytes.begin() + first + 4, im.bytes.begin() + second,
                   im.bytes.begin() + second + 4);
         return Expect{v, 1024 - v, false};
       }},
      {"LeafEntryWithAChild", "VARIABLE.DAT", 1,
       [](Image& im) {
         const std::size_t root = im.Root(1);
         im.PutReference(im.Entry(im.Child(root, 1, 2), 1, 0), kDataPage, 1);
         return Expect{Value(im, im.Entry(root, 1, 1)) + 1u,
                       1024u - Value(im, im.Entry(root, 1, 2))};
       }},
      {"EntryCountTooLarge", "GALTELA.DAT", 2,
       [](Image& im) {
         im.PutU16(im.Root(2) + 6, 0xFFFF);
         return Expect{0, 0};
       }},
      {"PageOfAnotherKey", "GALTELA.DAT", 2,
       [](Image& im) {
         im.bytes[im.Root(2) + 1] = 0x81;  // the leaf's own reference names key 1
         return Expect{0, 0};
       }},
      {"RootInTheTableOfAnotherKey", "GALTELA.DAT", 0,
       [](Image& im) {
         im.PutReference(im.KeyDefinition(0), im.Reference(im.KeyDefinition(1)), 0);
         return Expect{0, 0};
       }},
      {"EntriesOutOfOrder", "GALTELA.DAT", 2,
       [](Image& im) {
         const std::size_t a = im.Entry(im.Root(2), 2, 10), b = im.Entry(im.Root(2), 2, 11);
         std::swap_ranges(im.bytes.begin() + a, im.bytes.begin() + b, im.bytes.begin() + b);
         return Expect{11, 62, false};
       }},
      {"RecordPointerInsideASlot", "GALTELA.DAT", 2,
       [](Image& im) {
         const std::size_t at = im.PointerAt(im.Entry(im.Root(2), 2, 20), 2);
         im.PutSwapped(at, im.Swapped(at) + 1);
         im.PutSwapped(at + 4, im.Swapped(at + 4) + 1);
         return Expect{20, 52};
       }},
      {"RecordInAFreeSlot", "GALTELA.DAT", 2,
       [](Image& im) {
         // Entry 20's record copied into a free slot (usage count 0) and the entry led there:
         // the slot's bytes agree with the entry, only its count says it holds no record.
         const std::size_t at = im.PointerAt(im.Entry(im.Root(2), 2, 20), 2);
         uint32_t last = 0;
         for (int i = 0; i < im.Count(im.Root(2)); ++i)
           last = std::max(last, im.Swapped(im.PointerAt(im.Entry(im.Root(2), 2, i), 2)));
         constexpr uint32_t kSlot = 968;
         const uint32_t free = last + kSlot;
         if ((free % im.page_size) + kSlot > im.page_size || im.U16(im.Slot(free)) != 0)
           return Expect{};  // no free slot after the last record: the case fails loudly
         const std::size_t from = im.Slot(im.Swapped(at));
         std::copy_n(im.bytes.begin() + from + 2, kSlot - 2, im.bytes.begin() + im.Slot(free) + 2);
         im.PutSwapped(at, free);
         im.PutSwapped(at + 4, free);
         return Expect{20, 52};
       }},
      {"RecordKeyDiffersFromTheEntry", "GALTELA.DAT", 2,
       [](Image& im) {
         // One more character at the end of the word: still between its neighbours.
         const std::size_t key = im.Entry(im.Root(2), 2, 20) + 4;
         const std::size_t length = strnlen(reinterpret_cast<const char*>(&im.bytes[key]), 16);
         if (length < 15) im.bytes[key + length] = 0x01;
         return Expect{20, 52};
       }},
      {"ChainComesBack", "GALTELA.DAT", 1,
       [](Image& im) {
         const Chain chain = DefaultChain(im);
         im.PutSwapped(chain.slots[9] + kGaltelaChainAt + 4, chain.addresses[4]);
         return Expect{11, 62};
       }},
      {"ChainLeavesItsKey", "GALTELA.DAT", 1,
       [](Image& im) {
         const Chain chain = DefaultChain(im);
         const uint32_t list = im.Swapped(im.PointerAt(im.Entry(im.Root(1), 1, 0), 1));
         im.PutSwapped(chain.slots[9] + kGaltelaChainAt + 4, list);
         return Expect{11, 62};
       }},
      {"ChainEndsBeforeTheEntrysLast", "GALTELA.DAT", 1,
       [](Image& im) {
         const Chain chain = DefaultChain(im);
         im.PutSwapped(chain.slots[9] + kGaltelaChainAt + 4, 0xFFFFFFFF);
         return Expect{11, 62};
       }},
  };
}

class IndexDamageTest : public testing::TestWithParam<DamageCase> {
 protected:
  void TearDown() override {
    if (!path_.empty()) std::filesystem::remove(path_);
  }
  std::string path_;
};

TEST_P(IndexDamageTest, PassStopsWhereTheWalkNeedsTheDamage) {
  const DamageCase& c = GetParam();
  const std::string sample = std::string(BTRCHECK_SAMPLES_DIR) + "/" + c.sample;
  if (!std::filesystem::exists(sample)) GTEST_SKIP() << "sample folder absent";
  Image image = Image::Load(sample);
  ASSERT_GT(image.page_size, 0);
  std::unique_ptr<OpenFile> sound;
  ASSERT_EQ(OpenFile::Open(sample, sound), 0);
  const KeyRead want = ReadByKey(*sound, c.key);
  ASSERT_EQ(want.end_status, btr::kStatusEndOfFile);

  const Expect expect = c.damage(image);
  path_ = (std::filesystem::temp_directory_path() /
           ("btrcheck-index-" + std::to_string(::getpid()) + "-" + c.name))
              .string();
  ASSERT_TRUE(image.Save(path_));
  std::unique_ptr<OpenFile> file;
  ASSERT_EQ(OpenFile::Open(path_, file), 0);

  KeyRead forward_read;
  for (int pass = 0; pass < 2; ++pass) {  // the second pass starts again
    SCOPED_TRACE(pass);
    const KeyRead forward = ReadByKey(*file, c.key);
    forward_read = forward;
    EXPECT_EQ(forward.end_status, btr::kStatusIoError);
    ASSERT_EQ(forward.records.size(), expect.forward);
    if (expect.sound_order) {
      EXPECT_TRUE(std::equal(forward.records.begin(), forward.records.end(), want.records.begin()));
    }
  }
  // The failed get left the position on the last record read.
  if (expect.forward >= 2) {
    std::vector<uint8_t> record;
    ASSERT_EQ(keytest::Get(*file, btr::kOpGetPrevious, c.key, record), 0);
    EXPECT_EQ(record, forward_read.records[expect.forward - 2]);
  }
  const KeyRead backward = ReadByKey(*file, c.key, /*backward=*/true);
  EXPECT_EQ(backward.end_status, btr::kStatusIoError);
  ASSERT_EQ(backward.records.size(), expect.backward);
  if (expect.sound_order) {
    EXPECT_TRUE(
        std::equal(backward.records.begin(), backward.records.end(), want.records.rbegin()));
  }

  // The other keys and the physical order are not touched.
  for (int k = 0; k < static_cast<int>(file->layout().keys.size()); ++k) {
    if (k == c.key) continue;
    EXPECT_EQ(ReadByKey(*file, k).records, ReadByKey(*sound, k).records) << "key " << k;
  }
  EXPECT_EQ(keytest::PhysicalRecords(*file), keytest::PhysicalRecords(*sound));
}

INSTANTIATE_TEST_SUITE_P(Samples, IndexDamageTest, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<DamageCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace btrfile
