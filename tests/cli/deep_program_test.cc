// btrcheck --deep as a program: the exit status follows the structure findings, over the real
// samples (none) and over a written file whose index lacks a record, with the vendor's library
// the one line instead.
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/cli/run_program.h"
#include "tests/engine/check_fixture.h"
#include "tests/support/btr_writer.h"

namespace {

TEST(DeepProgram, ExitStatusFollowsTheStructureFindings) {
  enginetest::TempDir dir;
  btrtest::FileSpec spec;
  spec.format = btrtest::Format::k5x;
  spec.page_size = 1024;
  spec.record_length = 8;
  btrtest::SegmentSpec key;
  key.offset = 0, key.length = 4, key.flags = 0x0100, key.type = 1;
  spec.keys = {{{key}}};
  std::vector<std::vector<uint8_t>> records;
  for (uint8_t i = 1; i <= 50; ++i) records.push_back({i, 0, 0, 0, 'a', 'b', 'c', 'd'});
  std::string error;
  ASSERT_TRUE(btrtest::WriteBtrieveFile(dir.path() + "/sound.dbt", spec, records, nullptr, &error));
  spec.damage.entry_edits = {{btrtest::EntryEdit::Kind::kDrop, 0, 3, 0}};
  ASSERT_TRUE(btrtest::WriteBtrieveFile(dir.path() + "/lost.dbt", spec, records, nullptr, &error));

  clitest::Result r = clitest::RunBtrcheck({"--deep", "--mask", "sound.dbt", dir.path()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\nОшибок структуры : 0\n"), std::string::npos) << r.out;
  r = clitest::RunBtrcheck({"--mask", "lost.dbt", dir.path()});
  EXPECT_EQ(r.status, 0) << "without --deep the lost entry goes unnoticed: " << r.out;
  r = clitest::RunBtrcheck({"--deep", "--errors-only", "--mask", "lost.dbt", dir.path()});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("! Ключ 0: запись #4 (адрес 1054) отсутствует в индексе\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Ошибок структуры : 1\n"), std::string::npos) << r.out;
}

TEST(DeepProgram, RealSamplesAreSound) {
  const std::string dir = BTRCHECK_SAMPLES_DIR;
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no sample files at " << dir;
  const clitest::Result r = clitest::RunBtrcheck({"--deep", "--mask", "*.DAT", dir});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\nОшибок структуры : 0\n"), std::string::npos) << r.out;
}

}  // namespace
