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
#include "tests/support/damage.h"
#include "tests/support/engine_session.h"
#include "tests/support/forked_child.h"
#include "tests/support/test_directory.h"

namespace {

namespace fs = std::filesystem;
using namespace btrdamage;  // the mutations and the templates

// ---------------------------------------------------------------------------------------------
// Runs `count` mutations of `sound` from `first_seed` (or the given mutations when `fixed` is
// not empty) in a forked child. Returns the problems found, empty when none.
std::string RunMutations(const std::string& label, const Bytes& sound, std::size_t segments,
                         const fs::path& dir, uint64_t first_seed, std::size_t count,
                         const std::vector<Mutation>& fixed = {}) {
  const FileMap map = MapFile(sound, segments);
  return InForkedChild("session", [&](const NowAt& now_at) {
    std::string problems;
    const std::string path = (dir / (label + ".dat")).string();
    const std::size_t n = fixed.empty() ? count : fixed.size();
    for (std::size_t i = 0; i < n; ++i) {
      const uint64_t seed = first_seed + i;
      const Mutation m = fixed.empty() ? MutationMaker(sound, map, seed).Make() : fixed[i];
      const std::string name =
          label + (fixed.empty() ? " seed " + std::to_string(seed) : " case " + std::to_string(i)) +
          ": " + m.Describe();
      now_at(name);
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
    return problems;
  });
}

class DamagedInput : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = btrtest::FreshTestDirectory("btrfile-damage"); }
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

// Faults the mutations and the fuzzers found, each kept as the exact damage of a written file.
struct RegressionCase {
  const char* name;
  Template file;
  std::function<Mutation(const Bytes& sound)> damage;
};

// A 5.x file of 512-byte pages, variable-length, with no duplicate keys: every record's
// variable pointer set to one chain of `pages` variable pages appended to the file, each page
// holding as many fragments as fit, each fragment only the pointer to the next.
Mutation OneEmptyChainForAll(const Bytes& sound, uint32_t pages) {
  constexpr uint32_t kPage = 512, kTop = (kPage - 1) / 2, kFragments = 83, kFirst = 12;
  const auto swapped32 = [](uint32_t v) {
    Bytes b = Le16(v >> 16), low = Le16(v & 0xFFFF);
    b.insert(b.end(), low.begin(), low.end());
    return b;
  };
  const FileMap map = MapFile(sound, 1);
  const auto first = static_cast<uint32_t>(map.pages);
  Mutation m;
  for (uint64_t p : map.data_pages) {
    for (uint32_t slot = 0; slot < map.slots_per_page; ++slot) {
      const uint64_t at = p * kPage + 6 + uint64_t{slot} * map.slot_length;
      const auto tail = sound.begin() + static_cast<std::ptrdiff_t>(at + 4);
      if (std::all_of(tail, tail + map.slot_length - 4, [](uint8_t b) { return b == 0; }))
        continue;  // never used
      m.patches.push_back({at + 4, VarPointerBytes(first, 0)});
    }
  }
  for (uint32_t v = 0; v < pages; ++v) {
    Bytes page(kPage, 0);
    const uint32_t number = first + v;
    const auto put = [&](uint32_t at, const Bytes& bytes) {
      std::copy(bytes.begin(), bytes.end(), page.begin() + at);
    };
    put(0, swapped32(number));
    put(4, Le16(kFragments));
    for (uint32_t f = 0; f < kFragments; ++f) {
      const uint32_t start = kFirst + 4 * f;
      const bool last_here = f + 1 == kFragments;
      put(start, last_here && v + 1 == pages ? VarPointerBytes(0xFFFFFF, 0xFF)
                 : last_here                 ? VarPointerBytes(number + 1, 0)
                             : VarPointerBytes(number, static_cast<uint8_t>(f + 1)));
      put(2 * (kTop - f), Le16(0x8000 | start));
    }
    put(2 * (kTop - kFragments), Le16(kFirst + 4 * kFragments));
    m.append.insert(m.append.end(), page.begin(), page.end());
  }
  m.patches.push_back({0x26, swapped32(first + pages)});  // pages in use
  return m;
}

TEST_F(DamagedInput, FoundFaultsStayFixed) {
  btrtest::FileSpec wide;
  wide.format = btrtest::Format::k5x, wide.page_size = 4096, wide.record_length = 4000;
  wide.keys = {{{Seg(0, 4, 0x0100, 1)}}};
  btrtest::FileSpec narrow;
  narrow.format = btrtest::Format::k5x, narrow.page_size = 512, narrow.record_length = 4;
  narrow.variable = true;
  narrow.keys = {{{Seg(0, 4, 0x0100, 14)}}};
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
      // 5000 records, each reading the same chain of 26560 fragments that hold nothing: a chain
      // without a cycle and without too many bytes, read to its end for every record, so that
      // each pass cost records times fragments (minutes here, for a file of 200 KiB).
      {"every record's variable part one long chain of empty fragments",
       {"Narrow5x", narrow, 5000, 0},
       [](const Bytes& sound) { return OneEmptyChainForAll(sound, 320); }},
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
