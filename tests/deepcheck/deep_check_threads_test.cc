// The walks of the structure check run on a thread of their own beside the record pass: every
// event of theirs reaches the check, however far ahead they run, and their thread ends with the
// check's run (whole, stopped or ended by an exception) or with the check that never ran.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "btrfile/key_spec.h"
#include "btrfile/open_file.h"
#include "deepcheck/deep_check.h"
#include "platform/cp1251.h"
#include "tests/support/btr_writer.h"
#include "tests/support/damage.h"
#include "tests/support/test_directory.h"

namespace {

constexpr uint64_t kRecords = 6000;

// Threads of this process now (Linux); -1 where the system does not tell.
long Threads() {
  const std::filesystem::path tasks("/proc/self/task");
  std::error_code error;
  if (!std::filesystem::is_directory(tasks, error)) return -1;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator(tasks, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error))
    ++n;
  return n;
}

// A file of kRecords records whose key 0, written in rising order, its definition then calls
// descending: every entry of the walk comes out of order after the one before it, far more
// findings than the walks may queue ahead of the check.
std::string WriteDisordered(const std::filesystem::path& dir) {
  btrtest::FileSpec spec;
  spec.format = btrtest::Format::k60;
  spec.page_size = 4096;
  spec.record_length = 16;
  spec.keys = {{{btrdamage::Seg(0, 4, 0x0100, btrfile::kTypeInteger)}}};
  const std::string path = (dir / "disordered.dbt").string();
  std::string error;
  EXPECT_TRUE(btrtest::WriteBtrieveFile(
      path, spec,
      [](uint64_t i, std::vector<uint8_t>& r) {
        if (i >= kRecords) return false;
        r.assign(16, 'x');
        for (int b = 0; b < 4; ++b) r[b] = static_cast<uint8_t>(i >> (8 * b));
        return true;
      },
      nullptr, &error))
      << error;
  btrdamage::Bytes bytes = btrdamage::ReadAll(path);
  for (uint64_t at : btrdamage::MapFile(bytes, 1).key_definitions)
    bytes[at + 8] |= static_cast<uint8_t>(btrfile::kKeyDescending);
  EXPECT_TRUE(btrdamage::WriteAll(path, bytes));
  return path;
}

TEST(DeepCheckThreads, EveryEventOfTheWalksArrivesAndTheirThreadEndsWithTheRun) {
  enum class Ending { kWhole, kStopAtOnce, kStopAtTheFirstFinding, kThrowAtAFinding, kNeverRun };
  const struct {
    const char* name;
    Ending ending;
  } cases[] = {
      {"a whole run", Ending::kWhole},
      {"a stop before any page", Ending::kStopAtOnce},
      // A walk looks for a stop every 1024 steps, and this one takes fewer: its findings all
      // come, as they would from a walk on the check's own thread.
      {"a stop at the first finding", Ending::kStopAtTheFirstFinding},
      {"an exception out of a finding", Ending::kThrowAtAFinding},
      {"a check that never runs", Ending::kNeverRun},
  };
  const std::filesystem::path dir = btrtest::FreshTestDirectory("deepcheck");
  const std::string path = WriteDisordered(dir);
  const std::string disorder = plat::Utf8ToCp1251("элементы индекса не по порядку");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<btrfile::OpenFile> file;
    ASSERT_EQ(btrfile::OpenFile::Open(path, file), 0);
    const long before = Threads();
    auto check = std::make_unique<deepcheck::FileCheck>(*file);
    bool stop = c.ending == Ending::kStopAtOnce;
    uint64_t found = 0, disordered = 0;
    deepcheck::Hooks hooks;
    hooks.stopped = [&] { return stop; };
    hooks.found = [&](const deepcheck::Finding& f) {
      ++found;
      if (f.text.find(disorder) != std::string::npos) ++disordered;
      if (c.ending == Ending::kStopAtTheFirstFinding) stop = true;
      if (c.ending == Ending::kThrowAtAFinding) throw std::runtime_error("a finding refused");
    };
    switch (c.ending) {
      case Ending::kWhole:
        EXPECT_TRUE(check->Run(hooks));
        EXPECT_EQ(disordered, kRecords - 1);
        EXPECT_EQ(found, kRecords - 1);
        break;
      case Ending::kStopAtOnce:
        EXPECT_FALSE(check->Run(hooks));
        EXPECT_EQ(found, 0u);
        break;
      case Ending::kStopAtTheFirstFinding:
        EXPECT_FALSE(check->Run(hooks));
        EXPECT_EQ(found, kRecords - 1);
        break;
      case Ending::kThrowAtAFinding:
        EXPECT_THROW(check->Run(hooks), std::runtime_error);
        break;
      case Ending::kNeverRun:
        check.reset();
        break;
    }
    // The walks, however far ahead they were, have ended with the run.
    if (before >= 0) {
      EXPECT_EQ(Threads(), before);
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
