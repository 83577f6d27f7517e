// Runs with several workers against runs with one: over written files, sound and damaged, with
// open failures among them, in every order and setting, the front end must be told the same
// things in the same order; a front end that fails ends both runs alike.
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/call_log.h"
#include "tests/engine/check_fixture.h"
#include "tests/support/damage.h"

namespace {

using btrdamage::Bytes;

using enginetest::CallLog;

struct Outcome {
  std::vector<std::string> log;
  uint64_t read_errors = 0, logical_errors = 0;
  std::vector<bool> failed;
  std::string fatal;
};

Outcome RunWith(const engine::CheckSettings& settings, const std::string& dir, unsigned jobs,
                const std::string& what) {
  auto job = std::make_unique<engine::JobState>();
  CallLog view;
  plat::HandoverQueue handover;
  plat::FixedRegionalFormats regional{"dd.mm.yyyy", '.', "hh:nn:ss", ':'};
  Outcome o;
  o.fatal = enginetest::RunToTheEnd(settings, *job, dir, "*", view, handover, regional,
                                    what + ", jobs " + std::to_string(jobs), jobs);
  o.log = view.log;
  o.read_errors = job->ReadErrors;
  o.logical_errors = job->LogicalErrors;
  o.failed.assign(job->FileFailed.begin(), job->FileFailed.begin() + job->FileCount);
  return o;
}

// The first difference of two logs, readable; empty when they are equal.
std::string Difference(const Outcome& one, const Outcome& many) {
  std::string d;
  if (one.read_errors != many.read_errors) d += "read errors differ\n";
  if (one.logical_errors != many.logical_errors) d += "logical errors differ\n";
  if (one.failed != many.failed) d += "failure flags differ\n";
  if (one.fatal != many.fatal) d += "fatal differs\n";
  const std::size_t n = std::min(one.log.size(), many.log.size());
  for (std::size_t i = 0; i < n; ++i)
    if (one.log[i] != many.log[i]) {
      d += "call " + std::to_string(i) + ": one worker '" + plat::Cp1251ToUtf8(one.log[i]) +
           "', several '" + plat::Cp1251ToUtf8(many.log[i]) + "'\n";
      return d;
    }
  if (one.log.size() != many.log.size())
    d += "calls: " + std::to_string(one.log.size()) + " against " +
         std::to_string(many.log.size()) + "\n";
  return d;
}

struct Setting {
  uint8_t order;
  bool reverse;
  bool no_scan;
};

const Setting kSettings[] = {
    {1, false, false}, {1, true, false}, {2, false, false}, {2, true, false},
    {3, false, false}, {3, true, false}, {3, false, true},
};

std::string CompareEverySetting(const std::string& dir, const std::string& what) {
  std::string problems;
  for (const Setting& s : kSettings) {
    engine::CheckSettings settings;
    settings.ReadOrder = s.order;
    settings.Reverse = s.reverse;
    settings.NoScan = s.no_scan;
    settings.CheckRec = !s.no_scan;
    const std::string name = what + " order " + std::to_string(s.order) +
                             (s.reverse ? " reverse" : "") + (s.no_scan ? " no-scan" : "");
    const Outcome one = RunWith(settings, dir, 1, name);
    for (unsigned jobs : {2u, 8u}) {
      const std::string d = Difference(one, RunWith(settings, dir, jobs, name));
      if (!d.empty()) problems += name + ", jobs " + std::to_string(jobs) + ":\n" + d;
    }
  }
  return problems;
}

struct Sound {
  std::string name;
  Bytes bytes;
  std::size_t segments = 0;
};

std::vector<Sound> SoundFiles(const std::string& dir) {
  std::vector<Sound> out;
  for (const btrdamage::Template& t : btrdamage::Templates()) {
    std::vector<Bytes> records;
    for (std::size_t i = 0; i < t.records; ++i)
      records.push_back(btrdamage::TemplateRecord(i, t.shape.record_length, t.max_var));
    const std::string path = dir + "/sound.tmp";
    std::string error;
    EXPECT_TRUE(btrtest::WriteBtrieveFile(path, t.shape, records, nullptr, &error)) << error;
    std::size_t segments = 0;
    for (const auto& k : t.shape.keys) segments += k.segments.size();
    out.push_back({t.name, btrdamage::ReadAll(path), segments});
    std::remove(path.c_str());
  }
  return out;
}

// Files that cannot be opened sit among the others: one that is no Btrieve file, an empty one,
// and a name whose file is gone by the time its turn comes (a link to nothing).
void AddOpenFailures(const std::string& dir) {
  ASSERT_TRUE(btrdamage::WriteAll(dir + "/CNotAFile", Bytes(3000, 'x')));
  ASSERT_TRUE(btrdamage::WriteAll(dir + "/DEmpty", {}));
  ASSERT_EQ(::symlink((dir + "/gone").c_str(), (dir + "/EGone").c_str()), 0);
}

TEST(Jobs, SoundFilesAndOpenFailuresTellTheFrontEndWhatOneWorkerDoes) {
  enginetest::TempDir dir;
  for (const Sound& s : SoundFiles(dir.path()))
    ASSERT_TRUE(btrdamage::WriteAll(dir.path() + "/" + s.name, s.bytes));
  AddOpenFailures(dir.path());
  const std::string problems = CompareEverySetting(dir.path(), "sound");
  EXPECT_TRUE(problems.empty()) << problems;
}

TEST(Jobs, DamagedFilesTellTheFrontEndWhatOneWorkerDoes) {
  enginetest::TempDir dir;
  const auto sounds = SoundFiles(dir.path());
  AddOpenFailures(dir.path());
  const uint64_t seeds = btrdamage::kAddressSanitizer ? 3 : 20;
  for (uint64_t seed = 1; seed <= seeds; ++seed) {
    std::string what = "seed " + std::to_string(seed) + ":";
    for (std::size_t f = 0; f < sounds.size(); ++f) {
      const Sound& s = sounds[f];
      const btrdamage::FileMap map = btrdamage::MapFile(s.bytes, s.segments);
      const btrdamage::Mutation m = btrdamage::MutationMaker(s.bytes, map, seed * 16 + f).Make();
      // Each damaged file twice, so that several workers meet errors at once.
      for (const char* copy : {"A", "F"})
        ASSERT_TRUE(btrdamage::WriteAll(dir.path() + "/" + copy + s.name, m.Apply(s.bytes)));
      what += " " + s.name + " " + m.Describe() + ";";
    }
    const std::string problems = CompareEverySetting(dir.path(), what);
    EXPECT_TRUE(problems.empty()) << problems;
    if (!problems.empty()) break;
  }
}

// A front end that fails at its `fail_at`-th protocol line.
class FailingView final : public engine::RecordingView {
 public:
  explicit FailingView(std::size_t fail_at) : fail_at_(fail_at) {}
  void AppendProtocol(std::string_view line) override {
    if (++lines_ == fail_at_) throw std::runtime_error("the front end failed");
    RecordingView::AppendProtocol(line);
  }
  void RunFailed(std::string_view reason) override { failures.emplace_back(reason); }
  std::vector<std::string> failures;

 private:
  std::size_t fail_at_;
  std::size_t lines_ = 0;
};

struct FailedRun {
  std::vector<std::string> protocol, failures;
  bool fatal = false;
};

FailedRun RunFailingAt(const std::string& dir, std::size_t fail_at, uint8_t order, unsigned jobs) {
  engine::CheckSettings settings;
  settings.ReadOrder = order;
  auto job = std::make_unique<engine::JobState>();
  FailingView view(fail_at);
  plat::HandoverQueue handover;
  plat::FixedRegionalFormats regional{"dd.mm.yyyy", '.', "hh:nn:ss", ':'};
  auto worker = engine::StartRun(settings, *job, dir, "*", view, handover, regional, jobs);
  worker->WaitFor();
  return {view.protocol, view.failures, worker->FatalException() != nullptr};
}

// With several workers the front end is called by the run's own worker after the file checks,
// so a front end that fails ends the run wherever it fails: the lines before it are shown, and
// the failure is told once. (With one worker a failure inside a file check is that file's
// unhandled error.) In the summary both runs end alike.
TEST(Jobs, AFrontEndThatFailsEndsTheRun) {
  enginetest::TempDir dir;
  for (const Sound& s : SoundFiles(dir.path()))
    ASSERT_TRUE(btrdamage::WriteAll(dir.path() + "/" + s.name, s.bytes));
  for (const uint8_t order : {1, 3}) {
    const std::size_t lines = RunFailingAt(dir.path(), SIZE_MAX, order, 1).protocol.size();
    // The header and its empty line come before the worker: the third line is its first.
    for (const std::size_t fail_at : {std::size_t{3}, std::size_t{9}, lines / 2, lines - 2}) {
      SCOPED_TRACE("failing at line " + std::to_string(fail_at) + " of " + std::to_string(lines) +
                   ", order " + std::to_string(order));
      const FailedRun many = RunFailingAt(dir.path(), fail_at, order, 4);
      EXPECT_TRUE(many.fatal);
      EXPECT_EQ(many.protocol.size(), fail_at - 1);
      EXPECT_EQ(many.failures.size(), 1u);
      if (fail_at == lines - 2) {
        const FailedRun one = RunFailingAt(dir.path(), fail_at, order, 1);
        EXPECT_TRUE(one.fatal);
        EXPECT_LINES(many.protocol, one.protocol);
        EXPECT_EQ(many.failures, one.failures);
      }
    }
  }
}

}  // namespace
