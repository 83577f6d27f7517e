// Whole check runs over damaged files: directories of seeded mutations of sound written files,
// and in-memory files whose status answer is out of the ordinary, run in every reading order,
// from either end, with and without the structure report. Whatever the damage, the run must
// end, and its protocol, counters, error list and summary must agree with one another.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/btrieve/scripted_engine.h"
#include "tests/engine/check_fixture.h"
#include "tests/engine/run_consistency.h"
#include "tests/support/damage.h"

namespace {

using btrdamage::Bytes;
using btrdamage::kAddressSanitizer;
using enginetest::CheckRun;

struct Settings {
  uint8_t order;
  bool reverse;
  bool say_stru;
  bool deep = false;  // the structure check after the passes (our addition)
};

std::string Describe(const Settings& s) {
  return "order " + std::to_string(s.order) + (s.reverse ? ", reverse" : ", forwards") +
         (s.say_stru ? ", SayStru" : ", no SayStru") + (s.deep ? ", deep" : "");
}

std::vector<Settings> AllSettings() {
  std::vector<Settings> all;
  for (uint8_t order = 1; order <= 3; ++order)
    for (bool reverse : {false, true})
      for (bool say : {true, false}) all.push_back({order, reverse, say});
  all.push_back({1, false, true, true});  // last: its job state stays for the caller
  return all;
}

// Runs the check over the directory once per setting; the problems found, named.
std::string RunEverySetting(CheckRun& run, const std::string& what) {
  std::string problems;
  for (const Settings& s : AllSettings()) {
    run.settings.ReadOrder = s.order;
    run.settings.Reverse = s.reverse;
    run.settings.SayStru = s.say_stru;
    run.settings.Deep = s.deep;
    run.settings.CheckRec = true;
    run.job = std::make_unique<engine::JobState>();
    run.view = engine::RecordingView{};
    const std::string name = what + ", " + Describe(s);
    EXPECT_EQ(enginetest::RunToTheEnd(run.settings, *run.job, run.dir.path(), "*", run.view,
                                      run.handover, run.regional, name),
              "")
        << name;
    const std::string found =
        enginetest::ProtocolProblems(run.view, *run.job, run.settings, run.dir.path());
    if (!found.empty())
      problems += name + ":\n" + found + "protocol:\n" + enginetest::Readable(run.view.protocol);
  }
  return problems;
}

// ---------------------------------------------------------------------------------------------
// Written files.

// 6.0, records of 40 bytes with a key on each checked type: DATE and TIME in one segmented key
// with duplicates, ZSTRING, STRING with a null value, FLOAT, INTEGER.
btrdamage::Template TypedTemplate() {
  using btrdamage::Seg;
  btrtest::FileSpec s;
  s.format = btrtest::Format::k60, s.page_size = 1024, s.record_length = 40;
  s.keys = {{{Seg(0, 4, 0x0111, 3), Seg(4, 4, 0x0101, 4)}},
            {{Seg(8, 10, 0x0101, 11)}},
            {{Seg(18, 8, 0x0109, 0)}},
            {{Seg(26, 8, 0x0101, 2)}},
            {{Seg(34, 2, 0x0101, 1)}}};
  return {"Typed60", s, 100, 0};
}

// Record `i` of the typed template: mostly sound values, every few records a bad one.
Bytes TypedRecord(uint64_t i) {
  Bytes r(40, 0);
  const uint16_t year = static_cast<uint16_t>(1990 + i % 20);
  r[0] = static_cast<uint8_t>(i % 13 == 0 ? 0 : 1 + i % 28), r[1] = 1 + i % 12;
  r[2] = static_cast<uint8_t>(year), r[3] = static_cast<uint8_t>(year >> 8);
  r[5] = i % 60, r[6] = i % 60, r[7] = static_cast<uint8_t>(i % 17 == 0 ? 25 : i % 24);
  const std::string z = (i % 11 == 0 ? "t\tab" : "rec") + std::to_string(i);
  std::memcpy(&r[8], z.data(), std::min<std::size_t>(z.size(), 9));
  if (i % 7 != 0) {
    const std::string text = "S" + std::to_string(i / 5) + "       ";
    std::memcpy(&r[18], text.data(), 8);
  }
  const double value = static_cast<double>(i / 5);
  std::memcpy(&r[26], &value, sizeof value);
  r[34] = static_cast<uint8_t>(i / 5);
  r[36] = 'x';  // never a never-used slot
  return r;
}

struct Sound {
  std::string name;
  Bytes bytes;
  btrdamage::FileMap map;
};

std::vector<Sound> SoundFiles(const std::string& dir) {
  std::vector<btrdamage::Template> templates = btrdamage::Templates();
  templates.push_back(TypedTemplate());
  std::vector<Sound> out;
  for (const btrdamage::Template& t : templates) {
    const bool typed = std::string(t.name) == "Typed60";
    std::vector<Bytes> records;
    for (std::size_t i = 0; i < t.records; ++i)
      records.push_back(typed ? TypedRecord(i)
                              : btrdamage::TemplateRecord(i, t.shape.record_length, t.max_var));
    const std::string path = dir + "/sound.tmp";
    std::string error;
    EXPECT_TRUE(btrtest::WriteBtrieveFile(path, t.shape, records, nullptr, &error)) << error;
    std::size_t segments = 0;
    for (const auto& k : t.shape.keys) segments += k.segments.size();
    Sound s{t.name, btrdamage::ReadAll(path), {}};
    s.map = btrdamage::MapFile(s.bytes, segments);
    std::remove(path.c_str());
    out.push_back(std::move(s));
  }
  return out;
}

TEST(DamagedRun, SoundWrittenFilesGiveConsistentRuns) {
  CheckRun run;
  const std::vector<Sound> sounds = SoundFiles(run.dir.path());
  for (const Sound& s : sounds)
    ASSERT_TRUE(btrdamage::WriteAll(run.dir.path() + "/" + s.name, s.bytes));
  const std::string problems = RunEverySetting(run, "sound files");
  EXPECT_TRUE(problems.empty()) << problems;
  EXPECT_EQ(run.job->StructureErrors, 0u) << enginetest::Readable(run.view.protocol);
}

TEST(DamagedRun, SeededMutationsOfWrittenFilesGiveConsistentRuns) {
  CheckRun run;
  const std::vector<Sound> sounds = SoundFiles(run.dir.path());
  const uint64_t seeds = kAddressSanitizer ? 15 : 150;
  for (uint64_t seed = 1; seed <= seeds; ++seed) {
    std::string what = "seed " + std::to_string(seed) + ":";
    // One mutated copy of each sound file, and one file left sound.
    for (std::size_t f = 0; f < sounds.size(); ++f) {
      const Sound& s = sounds[f];
      const btrdamage::Mutation m = btrdamage::MutationMaker(s.bytes, s.map, seed * 16 + f).Make();
      ASSERT_TRUE(btrdamage::WriteAll(run.dir.path() + "/" + s.name, m.Apply(s.bytes)));
      what += " " + s.name + " " + m.Describe() + ";";
    }
    ASSERT_TRUE(
        btrdamage::WriteAll(run.dir.path() + "/ZSound", sounds[seed % sounds.size()].bytes));
    const std::string problems = RunEverySetting(run, what);
    EXPECT_TRUE(problems.empty()) << problems;
    if (!problems.empty()) break;
  }
}

// ---------------------------------------------------------------------------------------------
// Status answers no written file gives our engine.

using btrtest::MakeStat;
using btrtest::ScriptedFile;
using btrtest::SetKeySegment;

constexpr uint8_t kSegmented = 0x10;
constexpr uint8_t kDate = 3, kZstring = 11, kFloat = 2;

ScriptedFile Typed(uint16_t stat_length, int32_t stat_records, std::size_t records,
                   uint16_t record_bytes, uint16_t indexes = 1) {
  std::vector<Bytes> rs;
  for (std::size_t i = 0; i < records; ++i) {
    Bytes r(record_bytes, static_cast<uint8_t>('a' + i % 26));
    r[0] = static_cast<uint8_t>(i);
    rs.push_back(r);
  }
  ScriptedFile f = ScriptedFile::Make(record_bytes, rs, indexes);
  f.stat = MakeStat(stat_length, indexes, stat_records);
  return f;
}

TEST(DamagedRun, OddStatusAnswersGiveConsistentRuns) {
  struct Case {
    const char* name;
    ScriptedFile file;
  };
  std::vector<Case> cases;
  {
    ScriptedFile f = Typed(0, 3, 3, 8);
    SetKeySegment(f.stat, 0, 1, 4, 0, kDate);
    cases.push_back({"record length 0", f});
  }
  for (uint16_t length : {32537, 32767, 65535}) {
    ScriptedFile f = Typed(length, 3, 3, 16);
    SetKeySegment(f.stat, 0, 1, 4, 0, kDate);
    SetKeySegment(f.stat, 1, 5, 10, 0, kZstring);
    cases.push_back({"record length above the buffer", f});
  }
  {
    ScriptedFile f = Typed(16, 3, 3, 16, 3);
    SetKeySegment(f.stat, 0, 0, 4, 0, kDate);          // position 0
    SetKeySegment(f.stat, 1, 15, 8, 0, kFloat);        // runs past the record
    SetKeySegment(f.stat, 2, 40000, 10, 0, kZstring);  // far beyond it
    cases.push_back({"key positions 0 and beyond the record", f});
  }
  {
    ScriptedFile f = Typed(64, 3, 3, 64, 2);
    for (std::size_t s = 0; s < 119; ++s)  // every entry a segment of one key, and still more
      SetKeySegment(f.stat, s, static_cast<uint16_t>(1 + s % 60), 4, kSegmented,
                    static_cast<uint8_t>(s % 2 ? kDate : kZstring));
    cases.push_back({"119 segments and more", f});
  }
  {
    ScriptedFile f = Typed(200, 64, 119, 200, 119);
    for (std::size_t s = 0; s < 119; ++s)
      SetKeySegment(f.stat, s, static_cast<uint16_t>(1 + s), 4, 0, kDate);
    cases.push_back({"119 keys", f});
  }
  for (int32_t count : {1000000, 0x7FFFFFFF, -1, 0}) {
    ScriptedFile f = Typed(16, count, 3, 16, 2);
    SetKeySegment(f.stat, 0, 1, 4, 0, kDate);
    cases.push_back({"record count far from the real one", f});
  }
  // Found by the seeded runs: reading from the end, a file holding more records than its
  // count (or a count of 0) gave read errors of record 0 and below.
  {
    ScriptedFile f = Typed(16, 2, 5, 16, 2);
    f.bad_records[0] = btr::kStatusIoError;
    cases.push_back({"more records than counted, the first one unreadable", f});
  }
  {
    ScriptedFile f = Typed(16, 0, 3, 16, 1);
    f.bad_records[2] = btr::kStatusIoError;
    cases.push_back({"no records counted, the last one unreadable", f});
  }
  for (Case& c : cases) {
    CheckRun run;
    btrtest::ScriptedEngine engine;
    engine.AddFile(run.dir.AddFile("a.dbt", 100), c.file);
    engine.AddFile(run.dir.AddFile("b.dbt", 100), ScriptedFile::Make(8, {{1, 2, 3, 4, 5}}));
    btrtest::ScopedEngine use(engine);
    const std::string problems = RunEverySetting(run, c.name);
    EXPECT_TRUE(problems.empty()) << problems;
  }
}

}  // namespace
