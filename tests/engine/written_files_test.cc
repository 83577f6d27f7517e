// Runs over data files that our own engine reads: files written for the test with typed keys
// and damage, and entries that are no Btrieve files.
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/engine/check_fixture.h"
#include "tests/support/btr_writer.h"

namespace {

using enginetest::CheckRun;
using enginetest::Cp;

// Writes small data files with known faults, runs a whole check over the directory that holds
// them, and compares the protocol lines and the job's counters with what each fault must produce.
// TypedSpec gives the record layout and Typed fills records to match it, so the two must change
// together. Each test puts its settings and files in place before Run, and reads FileLines and the
// job state after it. Where the writer reports which record a fault hit, the expected number comes
// from that report.
constexpr uint16_t kExtended = 0x0100;

// Records of 32 bytes: DATE at 0, ZSTRING at 4 (10 bytes), FLOAT at 14 (8 bytes), TIME at 22.
btrtest::FileSpec TypedSpec() {
  btrtest::FileSpec spec;
  spec.format = btrtest::Format::k60;
  spec.record_length = 32;
  // Each key has a single segment, so a key's number is its index in spec.keys. The protocol
  // counts the fields from 1: the FLOAT is key 2 but field 3.
  const auto key = [](uint16_t offset, uint16_t length, uint8_t type) {
    btrtest::SegmentSpec s;
    s.offset = offset, s.length = length, s.flags = kExtended | 0x0001, s.type = type;
    return btrtest::KeySpec{{s}};
  };
  spec.keys = {key(0, 4, 3), key(4, 10, 11), key(14, 8, 2), key(22, 4, 4)};
  return spec;
}

std::vector<uint8_t> Typed(uint8_t day, uint8_t month, uint16_t year, const char* text,
                           double value, uint8_t hours) {
  std::vector<uint8_t> r(32, 0);
  // The year goes low byte first: 1999 is 0x07CF, stored as CF 07.
  r[0] = day, r[1] = month, r[2] = static_cast<uint8_t>(year), r[3] = year >> 8;
  // A shorter text gets its terminator from the zeros the record starts with; one of 10 characters
  // fills the field and leaves none, which the last typed record relies on.
  std::memcpy(&r[4], text, std::min<std::size_t>(std::strlen(text), 10));
  std::memcpy(&r[14], &value, sizeof value);
  r[22] = 0, r[23] = 30, r[24] = 15, r[25] = hours;  // hundredths, seconds, minutes, hours
  return r;
}

// ASSERT_TRUE returns from the function it stands in, so this one must be void, and a failed write
// ends only this helper, not the calling test.
void Write(const std::string& path, const btrtest::FileSpec& spec,
           const std::vector<std::vector<uint8_t>>& records) {
  std::string error;
  ASSERT_TRUE(btrtest::WriteBtrieveFile(path, spec, records, nullptr, &error)) << error;
}

const std::vector<std::vector<uint8_t>> kTypedRecords = {
    Typed(1, 2, 1999, "alpha", 1.5, 10),      Typed(0, 5, 1999, "beta", 2.5, 11),  // day 0
    Typed(3, 4, 2000, "gam\tma", 3.5, 12),     // a tab in the zstring
    Typed(4, 4, 2000, "delta", 4.5, 25),       // 25 hours
    Typed(5, 4, 2000, "0123456789", 5.5, 13),  // no terminator in 10 bytes
};

TEST(WrittenFiles, TypedKeysAreCheckedInTheFirstPassReadingEitherWay) {
  // Reading from the end reverses the findings but not their numbers: the record number is the
  // place in the file, so the first finding is then #5.
  struct Case {
    bool reverse;
    std::vector<const char*> findings;  // in reading order
  } cases[] = {
      {false,
       {"#2. Поле типа date в позиции 0 Некорректная дата 0.5.1999",
        "#3. Поле типа zstring в позиции 4 Нашел символы с кодами 1..31 gam\tma",
        "#4. Поле типа time в позиции 22 Некорректное время 25:15:30:0",
        "#5. Поле типа zstring в позиции 4 Не нашел терминатор строки в первых 255 байтах "
        "0123456789"}},
      {true,
       {"#5. Поле типа zstring в позиции 4 Не нашел терминатор строки в первых 255 байтах "
        "0123456789",
        "#4. Поле типа time в позиции 22 Некорректное время 25:15:30:0",
        "#3. Поле типа zstring в позиции 4 Нашел символы с кодами 1..31 gam\tma",
        "#2. Поле типа date в позиции 0 Некорректная дата 0.5.1999"}},
  };
  for (const Case& c : cases) {
    CheckRun run;
    run.settings.ReadOrder = 3;
    run.settings.Reverse = c.reverse;
    Write(run.dir.path() + "/typed.dbt", TypedSpec(), kTypedRecords);
    run.Run();
    std::vector<std::string> expected = {
        "",
        std::string("Обрабатываю файл : $DIR/typed.dbt") + (c.reverse ? " (с конца)" : ""),
        "Открыл",
        "Записей 5. Индексов 4",
        "При чтении будем проверять 4 полей",
        " Поле № 1 Смещение 0 Длина 4 Тип date будем проверять",
        " Поле № 2 Смещение 4 Длина 10 Тип zstring будем проверять",
        " Поле № 3 Смещение 14 Длина 8 Тип float будем проверять",
        " Поле № 4 Смещение 22 Длина 4 Тип time будем проверять",
        "Читаю файл по индексу 0"};
    // Key 0 (the date) orders the records as they lie; only this pass reports findings.
    for (const char* f : c.findings)
      expected.push_back(std::string("! Ошибка логической проверки записи ") + f);
    // Each round closes the pass under way with its count and opens the next; the empty string
    // closes the physical pass, which has none after it. Records with bad fields still count as
    // read, hence 5 each time.
    for (const char* pass : {"Читаю файл по индексу 1", "Читаю файл по индексу 2",
                             "Читаю файл по индексу 3", "Читаю файл в физическом порядке", ""}) {
      expected.push_back("Прочитал удачно 5 записей");
      if (*pass) expected.push_back(pass);
    }
    EXPECT_LINES(run.FileLines(), Cp(expected, run.dir.path()));
    // Five passes meet the same four bad records, yet the total is 4 and not 20. Logical errors
    // alone are enough to mark the file as failed.
    EXPECT_EQ(run.job->LogicalErrors, 4);
    EXPECT_EQ(run.job->ReadErrors, 0);
    EXPECT_TRUE(run.job->FileFailed[0]);
  }
}

TEST(WrittenFiles, DamagedDataPageIsAReadErrorAndTheRunGoesOn) {
  CheckRun run;
  run.settings.CheckRec = false;
  btrtest::FileSpec spec = TypedSpec();
  spec.page_size = 512;
  std::vector<std::vector<uint8_t>> records;
  // Only the FLOAT differs between records, running from 0 to 199. The 200 records take 6400
  // bytes, more than twelve pages of 512, so a data page with index 2 exists.
  for (int i = 0; i < 200; ++i) records.push_back(Typed(1, 1, 2000, "ok", i, 1));
  btrtest::FileSpec damaged = spec;
  damaged.damage.break_data_page = 2;
  btrtest::WriteReport report;
  std::string error;
  ASSERT_TRUE(btrtest::WriteBtrieveFile(run.dir.path() + "/a_damaged.dbt", damaged, records,
                                        &report, &error))
      << error;
  Write(run.dir.path() + "/b_sound.dbt", spec, records);
  run.Run();
  const auto lines = run.FileLines();
  ASSERT_GE(lines.size(), 11u);
  EXPECT_EQ(lines[4], Cp({"Читаю файл в физическом порядке"})[0]);
  // The report counts records from 0 and the protocol from 1. The closing ". " ends the number, so
  // that #3 cannot match #33; the text after it is left open.
  const std::string read_error = Cp({"! Ошибка чтения записи #"})[0] +
                                 std::to_string(report.first_record_of_data_page[2] + 1) + ". ";
  EXPECT_EQ(lines[5].rfind(read_error, 0), 0u) << enginetest::Readable({lines[5]});
  EXPECT_EQ(lines[10], Cp({"Читаю файл в физическом порядке"})[0]);
  EXPECT_EQ(lines[11], Cp({"Прочитал удачно 200 записей"})[0]);
  EXPECT_EQ(run.job->ReadErrors, 1);
  EXPECT_TRUE(run.job->FileFailed[0]);
  EXPECT_FALSE(run.job->FileFailed[1]);
}

// A damaged index costs only the pass by its key: reading by all keys, the passes of keys 0, 1
// and 3 and the physical pass read every record, the pass of key 2 stops with its read error
// at the record whose part of the index is broken.
TEST(WrittenFiles, ADamagedIndexFailsOnlyThePassOfItsKey) {
  CheckRun run;
  run.settings.CheckRec = false;
  run.settings.ReadOrder = 3;
  btrtest::FileSpec spec = TypedSpec();
  spec.page_size = 512;
  spec.damage.index = btrtest::IndexDamage{btrtest::IndexFault::kChildOutside, 2, 100};
  std::vector<std::vector<uint8_t>> records;
  for (int i = 0; i < 200; ++i) records.push_back(Typed(1, 1, 2000, "ok", i, 1));
  btrtest::WriteReport report;
  std::string error;
  ASSERT_TRUE(
      btrtest::WriteBtrieveFile(run.dir.path() + "/index.dbt", spec, records, &report, &error))
      << error;
  ASSERT_TRUE(report.index_damage.has_value());
  ASSERT_EQ(report.index_damage->from, report.index_damage->at);
  run.Run();
  const auto lines = run.FileLines();
  const std::string read_error =
      Cp({"! Ошибка чтения записи #"})[0] + std::to_string(report.index_damage->at + 1) + ". ";
  std::size_t errors = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // This prefix stops before the number, so a read error at any other record is also counted and
    // then fails the full comparison below.
    if (lines[i].rfind(Cp({"! Ошибка чтения записи"})[0], 0) != 0) continue;
    ++errors;
    EXPECT_EQ(lines[i].rfind(read_error, 0), 0u) << enginetest::Readable({lines[i]});
    ASSERT_GE(i, 1u);
    // The error directly follows the heading of key 2, which ties it to that pass.
    EXPECT_EQ(lines[i - 1], Cp({"Читаю файл по индексу 2"})[0]);
  }
  EXPECT_EQ(errors, 1u);
  std::size_t complete = 0;
  for (const std::string& line : lines) complete += line == Cp({"Прочитал удачно 200 записей"})[0];
  EXPECT_EQ(complete, 4u);  // keys 0, 1 and 3, and the physical pass
  EXPECT_EQ(run.job->ReadErrors, 1);
  EXPECT_TRUE(run.job->FileFailed[0]);
}

// Each entry gets a block of three lines, blank, name and failure, and the run goes on to the
// next. A failed open counts in ReadErrors, one for each entry.
TEST(WrittenFiles, EntriesThatAreNoBtrieveFilesFailToOpen) {
  CheckRun run;
  std::filesystem::create_directory(run.dir.path() + "/a_directory.dbt");
  run.dir.AddFile("b_zeros.dbt", 4096);
  run.Run();
  const std::string fail = "! Ошибка : не смог открыть файл.  Код ошибки 30 Не Btrieve-файл";
  EXPECT_LINES(run.FileLines(), Cp({"", "Обрабатываю файл : $DIR/a_directory.dbt", fail, "",
                                    "Обрабатываю файл : $DIR/b_zeros.dbt", fail},
                                   run.dir.path()));
  EXPECT_EQ(run.job->ReadErrors, 2);
}

}  // namespace
