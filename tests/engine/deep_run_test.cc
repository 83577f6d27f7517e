// Whole runs with the structure check on (our addition): its lines in each file's report, the
// cap on the findings a file lists, the counter in the summary and the failed-file list, and
// the one line an engine without page access gets.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/forwarding_view.h"
#include "tests/btrieve/scripted_engine.h"
#include "tests/engine/check_fixture.h"
#include "tests/engine/run_consistency.h"
#include "tests/support/btr_writer.h"

namespace {

using enginetest::CheckRun;
using enginetest::Cp;

// 160 records, key 0 a unique integer; `dropped` of them left out of its index.
void WriteFile(const std::string& path, uint64_t dropped) {
  btrtest::FileSpec spec;
  spec.format = btrtest::Format::k60;
  spec.page_size = 4096;
  spec.record_length = 16;
  btrtest::SegmentSpec key;
  key.offset = 0, key.length = 4, key.flags = 0x0100, key.type = 1;
  spec.keys = {{{key}}};
  // One drop per entry, numbered from 0, so `dropped` may be at most the 160 records written
  // below. With 150, ten records keep their entries; with 0 the file is sound.
  for (uint64_t r = 0; r < dropped; ++r)
    spec.damage.entry_edits.push_back({btrtest::EntryEdit::Kind::kDrop, 0, r, 0});
  std::vector<std::vector<uint8_t>> records;
  for (uint32_t i = 0; i < 160; ++i) {
    std::vector<uint8_t> r(16, 'x');
    // Low byte first: record 159 starts 9F 00 00 00. Each number occurs once, as the unique key
    // needs, and the other twelve bytes stay 'x'.
    for (int b = 0; b < 4; ++b) r[b] = static_cast<uint8_t>(i >> (8 * b));
    records.push_back(r);
  }
  std::string error;
  // ASSERT_TRUE returns from the function it stands in, so this helper has to stay void.
  ASSERT_TRUE(btrtest::WriteBtrieveFile(path, spec, records, nullptr, &error)) << error;
}

// rfind from position 0 can match only at the start of a line. Bytes are compared, so the prefix
// must already be in code page 1251; callers pass it through Cp.
std::size_t CountStarting(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

TEST(DeepRun, FindingsAreListedUpToTheCapCountedAndTheFileFails) {
  CheckRun run;
  run.settings.Deep = true;
  run.settings.CheckRec = false;
  WriteFile(run.dir.path() + "/a_damaged.dbt", 150);
  WriteFile(run.dir.path() + "/b_sound.dbt", 0);
  // `p` refers to the view's own protocol, not to a copy: it is valid only as long as `run` lives
  // and its view is not replaced.
  const std::vector<std::string>& p = run.Run("*.dbt");
  EXPECT_EQ(enginetest::ProtocolProblems(run.view, *run.job, run.settings, run.dir.path()), "");
  // The 150 dropped entries come out as 100 lines of their own and one line for the other 50; the
  // file's total and the job's counter still take in all 150.
  EXPECT_EQ(CountStarting(p, Cp({"! Ключ 0: запись #"})[0]), 100u);
  EXPECT_EQ(CountStarting(p, Cp({"! Ошибок структуры не показано: 50"})[0]), 1u);
  EXPECT_EQ(CountStarting(p, Cp({"Ошибок структуры в файле: 150"})[0]), 1u);
  EXPECT_EQ(CountStarting(p, Cp({"Структура файла в порядке"})[0]), 1u);
  EXPECT_EQ(run.job->StructureErrors, 150u);
  EXPECT_TRUE(run.job->FileFailed[0]);
  EXPECT_FALSE(run.job->FileFailed[1]);
  // The last eight lines are compared whole, so the list of failed files must end with the damaged
  // one and leave out the sound one.
  const std::vector<std::string> summary(p.end() - 8, p.end());
  EXPECT_LINES(summary,
               Cp({"", "Обработка завершена", "Ошибок чтения     : 0", "Логических ошибок : 0",
                   "Ошибок структуры : 150", "", "Файлы с ошибками :", "  a_damaged.dbt"}));
}

TEST(DeepRun, WithoutTheSettingNothingChanges) {
  CheckRun run;
  run.settings.CheckRec = false;
  WriteFile(run.dir.path() + "/a_damaged.dbt", 150);
  const std::vector<std::string>& p = run.Run("*.dbt");
  EXPECT_EQ(enginetest::ProtocolProblems(run.view, *run.job, run.settings, run.dir.path()), "");
  EXPECT_EQ(CountStarting(p, Cp({"Проверяю структуру"})[0]), 0u);
  // This prefix fits both a file's total and the counter in the summary, so neither may appear
  // when the setting is off.
  EXPECT_EQ(CountStarting(p, Cp({"Ошибок структуры"})[0]), 0u);
  EXPECT_FALSE(run.job->FileFailed[0]);
}

TEST(DeepRun, AnEngineWithoutPageAccessGetsOneLineAndTheRunGoesOn) {
  CheckRun run;
  run.settings.Deep = true;
  btrtest::ScriptedEngine engine;
  btrtest::ScopedEngine use(engine);
  // The run finds its files by listing the directory, so a real file must exist there to match the
  // mask, though its records are scripted.
  run.dir.AddFile("a.dbt", 100);
  engine.AddFile("", btrtest::ScriptedFile::Make(4, {{'a', 'b', 'c', 'd'}}));
  const std::vector<std::string>& p = run.Run("*.dbt");
  EXPECT_EQ(CountStarting(p, Cp({"Проверка структуры пропущена: через библиотеку производителя "
                                 "страницы файла недоступны"})[0]),
            1u);
  // A skipped check is no error: it neither counts nor fails the file.
  EXPECT_EQ(run.job->StructureErrors, 0u);
  EXPECT_FALSE(run.job->FileFailed[0]);
  EXPECT_EQ(p.end()[-2], Cp({"Ошибок структуры : 0"})[0]);
}

// The gauges while the structure check reads a file of 1500 data pages itself (no pass before
// it): both move on as pages are read, the overall one over the whole of the file's share, and
// the file gauge has the pass's figures back at the end.
TEST(DeepRun, TheGaugesMoveAsTheCheckReadsPages) {
  // Notes the gauge calls made between the check's opening line and its verdict, and passes each
  // call on so that the wrapped view still records the run. Only the verdict of a sound file ends
  // the noting, so the file under test must have no findings.
  struct Trail : engine::ForwardingView {
    using engine::ForwardingView::ForwardingView;
    void AppendProtocol(std::string_view line) override {
      if (line == Cp({"Проверяю структуру файла"})[0]) checking = true;
      if (line == Cp({"Структура файла в порядке"})[0]) checking = false;
      shown_.AppendProtocol(line);
    }
    void SetGaugeProgress(engine::Gauge gauge, int32_t position) override {
      if (checking && gauge == engine::Gauge::kFile) positions.push_back(position);
      if (checking && gauge == engine::Gauge::kAll) overall.push_back(position);
      shown_.SetGaugeProgress(gauge, position);
    }
    void SetGaugeMaxValue(engine::Gauge gauge, int32_t maximum) override {
      if (checking && gauge == engine::Gauge::kFile) maxima.push_back(maximum);
      shown_.SetGaugeMaxValue(gauge, maximum);
    }
    bool checking = false;
    std::vector<int32_t> positions, maxima, overall;
  };
  CheckRun run;
  run.settings.Deep = true;
  run.settings.NoScan = true;
  btrtest::FileSpec spec;
  spec.format = btrtest::Format::k60;
  spec.page_size = 512;
  spec.record_length = 200;  // two records a page
  btrtest::SegmentSpec key;
  key.offset = 0, key.length = 4, key.flags = 0x0100, key.type = 1;
  spec.keys = {{{key}}};
  std::string error;
  ASSERT_TRUE(btrtest::WriteBtrieveFile(
      run.dir.path() + "/big.dbt", spec,
      [](uint64_t i, std::vector<uint8_t>& r) {
        // Ends the file after records 0 to 2999; at two a page they fill 1500 data pages.
        if (i >= 3000) return false;
        r.assign(200, 'x');
        for (int b = 0; b < 4; ++b) r[b] = static_cast<uint8_t>(i >> (8 * b));
        return true;
      },
      nullptr, &error))
      << error;
  // The run reports to the trail in place of run.view, which is still filled through it and can be
  // examined afterwards.
  Trail trail(run.view);
  run.Run("*.dbt", &trail);
  EXPECT_EQ(run.job->StructureErrors, 0u);
  // Must stop the test here: max_element of an empty vector gives end(), which may not be
  // dereferenced.
  ASSERT_FALSE(trail.maxima.empty());
  const int32_t most = *std::max_element(trail.maxima.begin(), trail.maxima.end());
  EXPECT_GE(most, 1500);
  // Only positions strictly inside the range count as movement. Resets to 0 and jumps to the
  // maximum are left out, as the return to 0 at the end would also break the rising order.
  std::vector<int32_t> between;
  for (int32_t p : trail.positions)
    if (p > 0 && p < most) between.push_back(p);
  EXPECT_GE(between.size(), 10u) << "the gauge stood still";
  EXPECT_TRUE(std::is_sorted(between.begin(), between.end()));
  EXPECT_EQ(run.view.file_gauge.progress, 0);
  // Repeats are dropped, so a gauge set to 5, 5, 6 counts as two positions and cannot reach ten by
  // standing still.
  std::vector<int32_t> overall;
  for (int32_t p : trail.overall)
    if (p > 0 && p < 100 && (overall.empty() || p != overall.back())) overall.push_back(p);
  EXPECT_GE(overall.size(), 10u) << "the overall gauge stood still";
  // Takes every noted value, ends and repeats included: unlike the file gauge, the overall one may
  // not step back at any point of the check.
  EXPECT_TRUE(std::is_sorted(trail.overall.begin(), trail.overall.end()));
}

}  // namespace
