// btrcheck --deep as a program: the exit status follows the structure findings, over the real
// samples (none) and over a written file whose index lacks a record, with the vendor's library
// the one line instead.
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/cli/lost_entries_file.h"
#include "tests/cli/run_program.h"
#include "tests/engine/check_fixture.h"

namespace {

TEST(DeepProgram, ExitStatusFollowsTheStructureFindings) {
  enginetest::TempDir dir;
  clitest::WriteLostEntries(dir.path() + "/sound.dbt", 0);
  clitest::WriteLostEntries(dir.path() + "/lost.dbt", 1);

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
