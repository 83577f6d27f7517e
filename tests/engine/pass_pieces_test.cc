// Passes by key read in pieces with several workers: over written files large enough to be cut,
// sound and damaged where a walk in one go meets the damage in its first piece, in a later one,
// at the place where two pieces meet, or only across pieces (a page entered twice, more records
// than the file counts), the front end must be told what one worker tells it; a stop in the
// middle of the pieces ends the pass as a stop ends a walk in one go.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "btrfile/key_access.h"
#include "btrfile/open_file.h"
#include "btrieve/engine_api.h"
#include "tests/engine/call_log.h"
#include "tests/engine/check_fixture.h"
#include "tests/support/btr_writer.h"
#include "tests/support/damage.h"

namespace {

using btrdamage::Bytes;

// Cut into 4 pieces with 2 workers and with 8 (pieces of at least 8192 records).
constexpr uint64_t kRecords = 40000;
constexpr uint32_t kPerm = 7919;  // record i has key 1 value i * kPerm mod kRecords
constexpr int kDates = 61;        // distinct dates of key 0, one chain each

// Record i: a date (key 0, linked duplicates; every 997th one a wrong date, a finding of the
// key-field checks), an integer (key 1, unique, in an order unrelated to the physical one),
// and i itself.
std::vector<uint8_t> Record(uint64_t i) {
  std::vector<uint8_t> r(16, 0);
  // The wrong dates (day 0) come first in their month: in twelve places of key 0's order.
  const int day = i % 997 == 5 ? 0 : 1 + static_cast<int>(i % kDates) / 12;
  const int month = 1 + static_cast<int>(i % kDates) % 12;
  r[0] = static_cast<uint8_t>(day), r[1] = static_cast<uint8_t>(month);
  r[2] = 2001 & 0xFF, r[3] = 2001 >> 8;
  const uint32_t key1 = static_cast<uint32_t>(i * kPerm % kRecords);
  for (int b = 0; b < 4; ++b) r[4 + b] = static_cast<uint8_t>(key1 >> (8 * b));
  for (int b = 0; b < 4; ++b) r[8 + b] = static_cast<uint8_t>(i >> (8 * b));
  r[15] = 1;
  return r;
}

btrtest::FileSpec Spec() {
  btrtest::FileSpec spec;
  spec.record_length = 16;
  btrtest::SegmentSpec date, number;
  date.offset = 0, date.length = 4, date.flags = 0x0100 | 0x0001, date.type = 3;
  number.offset = 4, number.length = 4, number.flags = 0x0100, number.type = 1;
  spec.keys = {btrtest::KeySpec{{date}}, btrtest::KeySpec{{number}}};
  return spec;
}

// The record (physical number) at place `position` of key 1's order.
uint64_t AtKey1Position(uint64_t position) {
  for (uint64_t i = 0; i < kRecords; ++i)
    if (i * kPerm % kRecords == position) return i;
  return 0;
}

void Write(const std::string& path, const btrtest::Damage& damage, uint64_t records = kRecords) {
  btrtest::FileSpec spec = Spec();
  spec.damage = damage;
  std::string error;
  ASSERT_TRUE(btrtest::WriteBtrieveFile(
      path, spec,
      [records](uint64_t i, std::vector<uint8_t>& r) {
        if (i >= records) return false;
        r = Record(i);
        return true;
      },
      nullptr, &error))
      << error;
}

// Key 1's order positions of the last record of each piece but the last, as a run with
// `pieces` pieces cuts the index of the file at `path`.
std::vector<uint64_t> PieceEnds(const std::string& path, unsigned pieces) {
  std::unique_ptr<btrfile::OpenFile> file;
  EXPECT_EQ(btrfile::OpenFile::Open(path, file), 0);
  std::vector<btrfile::IndexPlace> places;
  EXPECT_TRUE(btrfile::PlanKeyPieces(*file, 1, pieces, places));
  std::vector<uint64_t> ends;
  for (const btrfile::IndexPlace& place : places) {
    EXPECT_TRUE(btrfile::LimitKeyWalk(*file, 1, nullptr, &place));
    std::vector<uint8_t> record(16);
    uint32_t length = 16;
    uint8_t key[255];
    uint64_t read = 0;
    for (uint16_t op = btr::kOpGetFirst;
         btrfile::HandleKeyOperation(*file, op, record.data(), &length, key, 255, 1) == 0;
         op = btr::kOpGetNext, length = 16)
      ++read;
    ends.push_back(read - 1);
  }
  return ends;
}

// A 5.x file of one key with repeating duplicates, all records of one value, whose root's
// rightmost child reference names the root's first child again: every page and record a walk
// meets is sound, and each piece alone reads on, but a walk in one go enters that page twice.
// The file counts more records than it holds, so that only the page entered twice is wrong.
void WriteChildTwice(const std::string& path) {
  btrtest::FileSpec spec;
  spec.format = btrtest::Format::k5x;
  spec.record_length = 16;
  btrtest::SegmentSpec same;
  same.offset = 0, same.length = 4, same.flags = 0x0001 | 0x0080, same.type = 0;
  spec.keys = {btrtest::KeySpec{{same}}};
  // The page's records are more than the rightmost child's: no more than the file counts.
  spec.damage.record_count_delta = 1000;
  btrtest::WriteReport report;
  std::string error;
  ASSERT_TRUE(btrtest::WriteBtrieveFile(
      path, spec,
      [](uint64_t i, std::vector<uint8_t>& r) {
        if (i >= kRecords) return false;
        r = Record(i);
        r[0] = 'K', r[1] = r[2] = r[3] = 'K';
        return true;
      },
      &report, &error))
      << error;
  ASSERT_EQ(report.indexes[0].levels, 2u);
  Bytes bytes = btrdamage::ReadAll(path);
  const std::size_t root = std::size_t{report.indexes[0].root} * spec.page_size;
  constexpr std::size_t kRightmost = 8, kFirstEntry = 12;
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(root + kFirstEntry), 4,
              bytes.begin() + static_cast<std::ptrdiff_t>(root + kRightmost));
  ASSERT_TRUE(btrdamage::WriteAll(path, bytes));
}

using enginetest::CallLog;

std::vector<std::string> LogOf(const engine::CheckSettings& settings, const std::string& dir,
                               unsigned jobs) {
  auto job = std::make_unique<engine::JobState>();
  CallLog view;
  view.gauges = false;
  plat::HandoverQueue handover;
  plat::FixedRegionalFormats regional{"dd.mm.yyyy", '.', "hh:nn:ss", ':'};
  const std::string fatal = enginetest::RunToTheEnd(settings, *job, dir, "*", view, handover,
                                                    regional, "jobs " + std::to_string(jobs), jobs);
  EXPECT_EQ(fatal, "");
  return view.log;
}

std::string FirstDifference(const std::vector<std::string>& one,
                            const std::vector<std::string>& many) {
  for (std::size_t i = 0; i < std::min(one.size(), many.size()); ++i)
    if (one[i] != many[i])
      return "call " + std::to_string(i) + ": one worker '" + plat::Cp1251ToUtf8(one[i]) +
             "', several '" + plat::Cp1251ToUtf8(many[i]) + "'";
  if (one.size() != many.size())
    return std::to_string(one.size()) + " calls against " + std::to_string(many.size());
  return "";
}

TEST(PassPieces, DamageInAnyPieceOrAcrossThemTellsWhatOneWalkDoes) {
  enginetest::TempDir dir;
  const std::string probe = dir.path() + "/probe.tmp";
  Write(probe, {});
  const std::vector<uint64_t> ends = PieceEnds(probe, 4);
  std::remove(probe.c_str());
  ASSERT_EQ(ends.size(), 3u);

  std::map<std::string, btrtest::Damage> files;
  files["a_sound"] = {};
  const auto key1_changed = [](uint64_t position) {
    btrtest::Damage d;
    d.key_bytes_changed = btrtest::KeyBytesChange{1, AtKey1Position(position)};
    return d;
  };
  files["b_first_piece"] = key1_changed(1000);
  files["c_later_piece"] = key1_changed(30000);
  files["d_end_of_piece"] = key1_changed(ends[1]);
  files["e_start_of_piece"] = key1_changed(ends[1] + 1);
  files["f_chain_key0"].key_bytes_changed = btrtest::KeyBytesChange{0, 25000};
  files["g_out_of_order"].index = btrtest::IndexDamage{btrtest::IndexFault::kOutOfOrder, 1, 20000};
  files["h_chain_broken"].index = btrtest::IndexDamage{btrtest::IndexFault::kChainBroken, 0, 40};
  files["i_count_short"].record_count_delta = -3;
  for (const auto& [name, damage] : files) Write(dir.path() + "/" + name + ".dbt", damage);
  WriteChildTwice(dir.path() + "/j_child_twice.dbt");

  struct Setting {
    uint8_t order;
    bool reverse, deep;
  };
  for (const Setting s :
       {Setting{2, false, false}, Setting{2, true, false}, Setting{3, false, false},
        Setting{3, true, false}, Setting{3, false, true}, Setting{3, true, true}}) {
    engine::CheckSettings settings;
    settings.ReadOrder = s.order;
    settings.Reverse = s.reverse;
    settings.Deep = s.deep;
    const std::vector<std::string> one = LogOf(settings, dir.path(), 1);
    for (const unsigned jobs : {2u, 8u}) {
      SCOPED_TRACE("order " + std::to_string(s.order) + (s.reverse ? " reverse" : "") +
                   (s.deep ? " deep" : "") + ", jobs " + std::to_string(jobs));
      const auto many = LogOf(settings, dir.path(), jobs);
      EXPECT_EQ(FirstDifference(one, many), "");
    }
  }
}

// Asks for the stop a little after the pass by key 0 begins, while its pieces are in work.
class StopAtPass final : public engine::RecordingView {
 public:
  void AppendProtocol(std::string_view line) override {
    RecordingView::AppendProtocol(line);
    if (line != plat::Utf8ToCp1251("Читаю файл по индексу 0") || !worker) return;
    // The pieces have begun by now; some time later they are half read.
    std::this_thread::sleep_for(delay);
    worker->Terminate();
  }
  engine::MyThread* worker = nullptr;
  std::chrono::milliseconds delay{0};
};

// The record numbers of the findings in `lines`, in order.
std::vector<int64_t> Findings(const std::vector<std::string>& lines) {
  const std::string finding = plat::Utf8ToCp1251("! Ошибка логической проверки записи #");
  std::vector<int64_t> out;
  for (const std::string& line : lines)
    if (line.starts_with(finding)) out.push_back(std::stoll(line.substr(finding.size())));
  return out;
}

// A stop in the middle of the pieces ends the pass where a walk in one go might have ended:
// after some K records, with the findings of those K records and no other.
TEST(PassPieces, AStopAmongThePiecesEndsThePassAsOneWalkWouldAtSomeRecord) {
  enginetest::TempDir dir;
  constexpr uint64_t kMany = 400000 / (btrdamage::kAddressSanitizer ? 10 : 1);
  Write(dir.path() + "/big.dbt", {}, kMany);
  for (const bool reverse : {false, true}) {
    SCOPED_TRACE(reverse ? "reverse" : "forwards");
    engine::CheckSettings settings;
    settings.ReadOrder = 2;
    settings.Reverse = reverse;
    plat::FixedRegionalFormats regional{"dd.mm.yyyy", '.', "hh:nn:ss", ':'};
    // One worker to the end: every finding of the pass, in order.
    std::vector<int64_t> all;
    {
      auto job = std::make_unique<engine::JobState>();
      engine::RecordingView view;
      plat::HandoverQueue handover;
      ASSERT_EQ(enginetest::RunToTheEnd(settings, *job, dir.path(), "*", view, handover, regional,
                                        "one worker"),
                "");
      all = Findings(view.protocol);
    }
    // Sooner and sooner until the stop comes before the pass has ended: how long the pieces
    // take depends on the machine.
    bool stopped = false;
    for (const int ms : {30, 10, 3, 1, 0}) {
      if (stopped) break;
      auto job = std::make_unique<engine::JobState>();
      StopAtPass view;
      view.delay = std::chrono::milliseconds(ms);
      plat::HandoverQueue handover;
      auto worker = engine::StartRun(settings, *job, dir.path(), "*", view, handover, regional, 8);
      view.worker = worker.get();  // no hand-over has been served yet
      handover.ServeUntil([&] { return worker->Finished(); });
      worker->WaitFor();
      const std::string cut_short =
          plat::Utf8ToCp1251(" записей из " + std::to_string(kMany) + " . Нулевой ключ ?");
      const auto end = std::find_if(view.protocol.begin(), view.protocol.end(), [&](auto& line) {
        return line.starts_with(plat::Utf8ToCp1251("Прочитал ")) && line.ends_with(cut_short);
      });
      if (end == view.protocol.end()) continue;
      stopped = true;
      const int64_t k = std::stoll(end->substr(plat::Utf8ToCp1251("Прочитал ").size()));
      // Reading backwards the records are numbered down from the count.
      std::vector<int64_t> expected;
      for (const int64_t n : all)
        if (reverse ? n > static_cast<int64_t>(kMany) - k : n <= k) expected.push_back(n);
      EXPECT_EQ(Findings(view.protocol), expected) << k << " records read";
      EXPECT_EQ(job->LogicalErrors, expected.size());
    }
    EXPECT_TRUE(stopped) << "every run ended before its stop";
  }
}

}  // namespace
