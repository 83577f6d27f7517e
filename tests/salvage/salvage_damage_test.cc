// Salvage of seeded mutations of written files (the damage of tests/support/damage.h), each in
// a forked child with a time limit: it neither crashes nor hangs, never changes the data file,
// and writes a sequential file that reads back, of no more records than the file has slots,
// each at least as long as the fixed part (exactly, for fixed-length files).
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "btrfile/open_file.h"
#include "salvage/salvage_file.h"
#include "tests/salvage/sequential_reader.h"
#include "tests/support/btr_writer.h"
#include "tests/support/damage.h"
#include "tests/support/forked_child.h"
#include "tests/support/test_directory.h"

namespace {

namespace fs = std::filesystem;
using namespace btrdamage;  // the mutations and the templates

// What is wrong with the salvage of `path` (the bytes `image`), empty when nothing is.
std::string SalvageProblems(const std::string& path, const Bytes& image, const std::string& out) {
  const salvage::FileResult result = salvage::SalvageFile(path, out, "f.dat", path);
  if (!result.error.empty()) return "error: " + result.error + "\n";
  std::string why;
  const auto records = salvagetest::ParseSequential(
      salvagetest::FileBytes(salvage::SequentialPath(out, "f.dat")), &why);
  if (!records) return "the sequential file does not read back: " + why + "\n";
  std::string problems;
  if (records->size() != result.written) problems += "a count that is not the records'\n";
  // The record length and the slots as the damaged header gives them.
  std::unique_ptr<btrfile::OpenFile> file;
  if (btrfile::OpenFile::Open(path, file, true) != 0) {
    if (!records->empty()) problems += "records of a file that does not open\n";
    return problems;
  }
  const btrfile::FileLayout& layout = file->layout();
  if (records->size() > image.size() / layout.slot_length) problems += "more records than slots\n";
  for (const salvagetest::Record& r : *records) {
    if (r.size() < layout.record_length ||
        (!layout.is_variable() && r.size() != layout.record_length)) {
      problems += "a record of " + std::to_string(r.size()) + " bytes\n";
      break;
    }
  }
  if (ReadAll(path) != image) problems += "the data file was changed\n";
  return problems;
}

class DamagedSalvage : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    dir_ = btrtest::FreshTestDirectory("salvage-damage");
    // The outputs on a tmpfs where there is one: a salvage syncs each output to its disk.
    out_ = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") / dir_.filename() : dir_ / "out";
    fs::create_directories(out_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    fs::remove_all(out_);
  }
  fs::path dir_, out_;
};

TEST_P(DamagedSalvage, SeededMutationsNeitherCrashNorHangNorWriteWhatCannotBe) {
  const Template t = Templates()[static_cast<std::size_t>(GetParam())];
  const std::size_t seeds = kAddressSanitizer ? 100 : 600;
  std::vector<Bytes> records;
  for (std::size_t i = 0; i < t.records; ++i)
    records.push_back(TemplateRecord(i, t.shape.record_length, t.max_var));
  const std::string path = (dir_ / "f.dat").string(), out = out_.string();
  std::string error;
  ASSERT_TRUE(btrtest::WriteBtrieveFile(path, t.shape, records, nullptr, &error)) << error;
  const Bytes sound = ReadAll(path);
  std::size_t segments = 0;
  for (const auto& k : t.shape.keys) segments += k.segments.size();
  const FileMap map = MapFile(sound, segments);

  const std::string problems = InForkedChild("salvage", [&](const NowAt& now_at) {
    std::string problems;
    // Seed 0 is the sound file: every record, none lost.
    for (std::size_t seed = 0; seed <= seeds; ++seed) {
      const Mutation m = seed == 0 ? Mutation{} : MutationMaker(sound, map, seed).Make();
      const std::string name =
          std::string(t.name) + " seed " + std::to_string(seed) + ": " + m.Describe();
      now_at(name);
      const Bytes image = m.Apply(sound);
      if (!WriteAll(path, image)) _exit(3);
      ::alarm(20);
      std::string found = SalvageProblems(path, image, out);
      if (seed == 0 && found.empty()) {
        const auto back = salvagetest::ParseSequential(
            salvagetest::FileBytes(salvage::SequentialPath(out, "f.dat")));
        if (!back || *back != records) found += "the sound file's records differ\n";
      }
      ::alarm(0);
      if (!found.empty()) problems += name + "\n" + found;
    }
    return problems;
  });
  EXPECT_EQ(problems, "");
}

INSTANTIATE_TEST_SUITE_P(Templates, DamagedSalvage, ::testing::Range(0, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(
                               Templates()[static_cast<std::size_t>(info.param)].name);
                         });

}  // namespace
