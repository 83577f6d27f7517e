// Whole runs over in-memory files: the protocol of each reading order, open failures, read
// errors, logical errors read from either end, the structure report and the summary.
#include <gtest/gtest.h>

#include "tests/btrieve/scripted_engine.h"
#include "tests/engine/check_fixture.h"

namespace {

using btrtest::Bytes;
using btrtest::ScopedEngine;
using btrtest::ScriptedEngine;
using btrtest::ScriptedFile;
using enginetest::CheckRun;
using enginetest::Cp;

// `count` records of `length` bytes, record i holding i in its first byte.
std::vector<Bytes> Records(std::size_t count, uint16_t length = 8) {
  std::vector<Bytes> records;
  for (std::size_t i = 0; i < count; ++i) {
    Bytes r(length, 0);
    r[0] = static_cast<uint8_t>(i);
    records.push_back(r);
  }
  return records;
}

// A DATE value's 4 bytes.
Bytes Date(uint8_t day, uint8_t month, uint16_t year) {
  return {day, month, static_cast<uint8_t>(year), static_cast<uint8_t>(year >> 8)};
}

// Fails the `nth` retrieval (from 1) of `operation` with key number `key`; passes everything
// else to the scripted engine.
class FailingEngine final : public btr::Engine {
 public:
  FailingEngine(btr::Engine& inner, uint16_t operation, int8_t key, int nth, int16_t status)
      : inner_(inner), operation_(operation), key_(key), nth_(nth), status_(status) {}
  int16_t Call(uint16_t operation, void* pos_block, void* data_buffer, uint32_t* data_length,
               void* key_buffer, uint8_t key_length, int8_t key_number, void* client_id) override {
    const int16_t status = inner_.Call(operation, pos_block, data_buffer, data_length, key_buffer,
                                       key_length, key_number, client_id);
    if (operation == operation_ && key_number == key_ && ++seen_ == nth_) return status_;
    return status;
  }

 private:
  btr::Engine& inner_;
  uint16_t operation_;
  int8_t key_;
  int nth_;
  int16_t status_;
  int seen_ = 0;
};

const std::vector<std::string> kSummaryNoErrors = {
    "", "Обработка завершена", "Ошибок чтения     : 0", "Логических ошибок : 0", ""};

TEST(Run, EmptyListPostsOnlyTheSummaryAndReturnsToIdle) {
  CheckRun run;
  ScriptedEngine engine;
  ScopedEngine use(engine);
  run.Run("*.dbt");
  std::vector<std::string> expected = {"Результаты проверки битривовских файлов чтением", ""};
  expected.insert(expected.end(), kSummaryNoErrors.begin(), kSummaryNoErrors.end());
  EXPECT_LINES(run.view.protocol, Cp(expected));
  EXPECT_TRUE(run.view.errors.empty());
  EXPECT_EQ(run.view.files_text, Cp({"Файлов к проверке - 0"})[0]);
  EXPECT_EQ(run.view.size_text, Cp({"Суммарный размер - 0"})[0]);
  EXPECT_FALSE(run.view.running);
  EXPECT_FALSE(run.view.file_gauge.visible);
  EXPECT_FALSE(run.view.all_gauge.visible);
  EXPECT_EQ(run.view.all_gauge.progress, 0);
  EXPECT_EQ(run.view.height_restores, 1);
  EXPECT_EQ(engine.CallCount(), 0u);
}

TEST(Run, NoScanOpensAndReportsWithoutReading) {
  CheckRun run;
  run.settings.NoScan = true;
  ScriptedEngine engine;
  ScriptedFile file = ScriptedFile::Make(8, Records(3), 2);
  btrtest::SetKeySegment(file.stat, 0, 1, 4, 0, 3);  // a DATE key
  btrtest::SetKeySegment(file.stat, 1, 5, 4, 0, 1);
  engine.AddFile(run.dir.AddFile("a.dbt", 100), file);
  ScopedEngine use(engine);
  run.Run();
  EXPECT_LINES(run.FileLines(), Cp({"", "Обрабатываю файл : $DIR/a.dbt", "Открыл",
                                    "Записей 3. Индексов 2", "При чтении будем проверять 2 полей",
                                    " Поле № 1 Смещение 0 Длина 4 Тип date будем проверять",
                                    " Поле № 2 Смещение 4 Длина 4 Тип integer проверять не будем"},
                                   run.dir.path()));
  EXPECT_FALSE(run.job->FileFailed[0]);
  for (uint16_t op : engine.Operations())
    EXPECT_TRUE(op == btr::kOpOpen || op == btr::kOpStat || op == btr::kOpClose) << op;
}

// Each reading order with one, two and four indexes: the passes, their key numbers and the
// engine operations they use.
TEST(Run, ReadingOrdersMakeTheirPasses) {
  struct Case {
    uint8_t order;
    uint16_t indexes;
    std::vector<std::string> passes;  // the "Читаю" lines
    std::vector<int> get_keys;        // key numbers of the get operations, in call order
  };
  const std::string phys = "Читаю файл в физическом порядке";
  const std::string key = "Читаю файл по индексу ";
  const Case cases[] = {
      {1, 1, {phys}, {}},
      {1, 4, {phys}, {}},
      {2, 1, {key + "0"}, {0}},
      {2, 4, {key + "0"}, {0}},
      {3, 1, {key + "0", phys}, {0}},
      {3, 2, {key + "0", key + "1", phys}, {0, 1}},
      {3, 4, {key + "0", key + "1", key + "2", key + "3", phys}, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "order " << int(c.order) << ", indexes " << c.indexes);
    CheckRun run;
    run.settings.ReadOrder = c.order;
    ScriptedEngine engine;
    engine.AddFile(run.dir.AddFile("a.dbt", 100), ScriptedFile::Make(8, Records(3), c.indexes));
    ScopedEngine use(engine);
    run.Run();
    std::vector<std::string> expected = {"", "Обрабатываю файл : $DIR/a.dbt", "Открыл",
                                         "Записей 3. Индексов " + std::to_string(c.indexes)};
    for (const std::string& pass : c.passes) {
      expected.push_back(pass);
      expected.push_back("Прочитал удачно 3 записей");
    }
    EXPECT_LINES(run.FileLines(), Cp(expected, run.dir.path()));
    std::vector<int> get_keys;
    int steps = 0;
    for (const auto& call : engine.Calls()) {
      if (call.operation == btr::kOpGetFirst) get_keys.push_back(call.key_number);
      if (call.operation == btr::kOpStepFirst) ++steps;
    }
    EXPECT_EQ(get_keys, c.get_keys);
    EXPECT_EQ(steps, c.passes.back() == phys ? 1 : 0);
    EXPECT_EQ(run.view.protocol.back(), "");  // the summary's last line: no failed files
    EXPECT_EQ(run.job->ReadErrors, 0);
  }
}

TEST(Run, FileWithoutIndexesInOrderThreeGetsTheKeyZeroAndThePhysicalPass) {
  CheckRun run;
  run.settings.ReadOrder = 3;
  ScriptedEngine engine;
  ScriptedFile file = ScriptedFile::Make(8, Records(2), 0);
  file.key_orders[0] = {1, 0};  // key 0 answers, though the file lists no index
  engine.AddFile(run.dir.AddFile("a.dbt", 100), file);
  ScopedEngine use(engine);
  run.Run();
  EXPECT_LINES(run.FileLines(),
               Cp({"", "Обрабатываю файл : $DIR/a.dbt", "Открыл", "Записей 2. Индексов 0",
                   "Читаю файл по индексу 0", "Прочитал удачно 2 записей",
                   "Читаю файл в физическом порядке", "Прочитал удачно 2 записей"},
                  run.dir.path()));
}

// A pass that reads fewer records than the file counts (a key leaving some out) or more (a
// count that lags behind the file) ends with the mismatch line; neither is an error.
TEST(Run, ReadCountOtherThanTheFilesIsReportedButNoError) {
  struct Case {
    const char* what;
    uint8_t order;
    std::vector<std::size_t> key_order;  // empty: physical order
    int32_t stated;                      // the record count the file states
    std::string last_line;
  } cases[] = {
      {"key leaves records out", 2, {4, 2, 0}, 5, "Прочитал 3 записей из 5 . Нулевой ключ ?"},
      {"more records than counted", 1, {}, 4, "Прочитал 5 записей из 4 . Нулевой ключ ?"},
      {"more by key than counted",
       2,
       {0, 1, 2, 3, 4},
       3,
       "Прочитал 5 записей из 3 . Нулевой ключ ?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CheckRun run;
    run.settings.ReadOrder = c.order;
    ScriptedEngine engine;
    ScriptedFile file = ScriptedFile::Make(8, Records(5), 1);
    file.stat = btrtest::MakeStat(8, 1, c.stated);
    if (!c.key_order.empty()) file.key_orders[0] = c.key_order;
    engine.AddFile(run.dir.AddFile("a.dbt", 100), file);
    ScopedEngine use(engine);
    run.Run();
    EXPECT_EQ(run.FileLines().back(), Cp({c.last_line})[0]);
    EXPECT_EQ(run.job->ReadErrors, 0);
    EXPECT_FALSE(run.job->FileFailed[0]);
  }
}

TEST(Run, EmptyFileIsReadCompletely) {
  for (uint8_t order : {1, 2}) {
    CheckRun run;
    run.settings.ReadOrder = order;
    ScriptedEngine engine;
    engine.AddFile(run.dir.AddFile("a.dbt", 100), ScriptedFile::Make(8, {}, 1));
    ScopedEngine use(engine);
    run.Run();
    EXPECT_EQ(run.FileLines().back(), Cp({"Прочитал удачно 0 записей"})[0]);
  }
}

TEST(Run, ReadErrorInTheKeyTwoPassOfFourEndsOnlyThatPass) {
  CheckRun run;
  run.settings.ReadOrder = 3;
  ScriptedEngine scripted;
  scripted.AddFile(run.dir.AddFile("a.dbt", 100), ScriptedFile::Make(8, Records(5), 4));
  scripted.AddFile(run.dir.AddFile("b.dbt", 100), ScriptedFile::Make(8, Records(1), 1));
  // The third record of the key-2 pass: GetFirst, GetNext, then this GetNext fails.
  FailingEngine engine(scripted, btr::kOpGetNext, 2, 2, btr::kStatusIoError);
  ScopedEngine use(engine);
  run.Run();
  const std::string error = "! Ошибка чтения записи #3. Код ошибки 2 Ошибка ввода/вывода";
  EXPECT_LINES(run.FileLines(), Cp({"",
                                    "Обрабатываю файл : $DIR/a.dbt",
                                    "Открыл",
                                    "Записей 5. Индексов 4",
                                    "Читаю файл по индексу 0",
                                    "Прочитал удачно 5 записей",
                                    "Читаю файл по индексу 1",
                                    "Прочитал удачно 5 записей",
                                    "Читаю файл по индексу 2",
                                    error,
                                    "Читаю файл по индексу 3",
                                    "Прочитал удачно 5 записей",
                                    "Читаю файл в физическом порядке",
                                    "Прочитал удачно 5 записей",
                                    "",
                                    "Обрабатываю файл : $DIR/b.dbt",
                                    "Открыл",
                                    "Записей 1. Индексов 1",
                                    "Читаю файл по индексу 0",
                                    "Прочитал удачно 1 записей",
                                    "Читаю файл в физическом порядке",
                                    "Прочитал удачно 1 записей"},
                                   run.dir.path()));
  EXPECT_LINES(run.view.errors, Cp({"$DIR/a.dbt " + error}, run.dir.path()));
  const std::vector<std::string> tail(run.view.protocol.end() - 7, run.view.protocol.end());
  EXPECT_LINES(tail, Cp({"", "Обработка завершена", "Ошибок чтения     : 1",
                         "Логических ошибок : 0", "", "Файлы с ошибками :", "  a.dbt"}));
  EXPECT_TRUE(run.job->FileFailed[0]);
  EXPECT_FALSE(run.job->FileFailed[1]);
  EXPECT_EQ(run.view.read_errors_text, Cp({"Ошибок чтения 1"})[0]);
}

// Files that cannot be opened: the failure line, one read error each, the file closed when
// the open got that far, and the run going on.
TEST(Run, OpenFailuresAreReportedAndTheRunGoesOn) {
  CheckRun run;
  ScriptedEngine engine;
  ScriptedFile not_btrieve = ScriptedFile::Make(8, Records(1));
  not_btrieve.open_status = btr::kStatusNotBtrieveFile;
  ScriptedFile owned = ScriptedFile::Make(8, Records(1));
  owned.owner = "secret";
  ScriptedFile bad_stat = ScriptedFile::Make(8, Records(1));
  bad_stat.stat_status = btr::kStatusIoError;
  run.dir.AddFile("a_missing.dbt", 10);  // listed, unknown to the engine
  engine.AddFile(run.dir.AddFile("b_notbtr.dbt", 10), not_btrieve);
  engine.AddFile(run.dir.AddFile("c_owned.dbt", 10), owned);
  engine.AddFile(run.dir.AddFile("d_stat.dbt", 10), bad_stat);
  engine.AddFile(run.dir.AddFile("e_sound.dbt", 10), ScriptedFile::Make(8, Records(1)));
  ScopedEngine use(engine);
  run.Run();
  const std::string fail = "! Ошибка : не смог открыть файл.  ";
  EXPECT_LINES(
      run.FileLines(),
      Cp({"", "Обрабатываю файл : $DIR/a_missing.dbt", fail + "Код ошибки 12 Файл не найден", "",
          "Обрабатываю файл : $DIR/b_notbtr.dbt", fail + "Код ошибки 30 Не Btrieve-файл", "",
          "Обрабатываю файл : $DIR/c_owned.dbt", fail + "Код ошибки 51 Неверный владелец", "",
          "Обрабатываю файл : $DIR/d_stat.dbt", fail + "Код ошибки 2 Ошибка ввода/вывода", "",
          "Обрабатываю файл : $DIR/e_sound.dbt", "Открыл", "Записей 1. Индексов 1",
          "Читаю файл в физическом порядке", "Прочитал удачно 1 записей"},
         run.dir.path()));
  EXPECT_EQ(run.job->ReadErrors, 4);
  EXPECT_EQ(run.view.errors.size(), 4u);
  const std::vector<std::string> tail(run.view.protocol.end() - 5, run.view.protocol.end());
  EXPECT_LINES(tail, Cp({"Файлы с ошибками :", "  a_missing.dbt", "  b_notbtr.dbt", "  c_owned.dbt",
                         "  d_stat.dbt"}));
  // The open of d_stat.dbt succeeded before its status call failed: it is closed again.
  int opens = 0, closes = 0;
  for (uint16_t op : engine.Operations()) {
    opens += op == btr::kOpOpen;
    closes += op == btr::kOpClose;
  }
  EXPECT_EQ(opens, 5);
  EXPECT_EQ(closes, 2);
  // The owner setting went out with every open.
  for (const auto& call : engine.Calls()) {
    if (call.operation == btr::kOpOpen) {
      EXPECT_EQ(call.DataText(), "kav31427");
    }
  }
}

TEST(Run, FailedCloseIsOneMoreErrorOfItsFile) {
  CheckRun run;
  ScriptedEngine engine;
  ScriptedFile file = ScriptedFile::Make(8, Records(1));
  file.close_status = btr::kStatusIoError;
  engine.AddFile(run.dir.AddFile("a.dbt", 10), file);
  engine.AddFile(run.dir.AddFile("b.dbt", 10), ScriptedFile::Make(8, Records(1)));
  ScopedEngine use(engine);
  run.Run();
  const auto lines = run.FileLines();
  EXPECT_EQ(lines[6],
            Cp({"! Ошибка : не смог закрыть файл.  Код ошибки 2 Ошибка ввода/вывода"})[0]);
  EXPECT_EQ(lines[8], Cp({"Обрабатываю файл : $DIR/b.dbt"}, run.dir.path())[0]);
  EXPECT_EQ(run.job->ReadErrors, 1);
  EXPECT_TRUE(run.job->FileFailed[0]);
  EXPECT_FALSE(run.job->FileFailed[1]);
}

TEST(Run, ErrorOutsideAPassIsUnhandledAndSkipsTheRestOfTheFile) {
  CheckRun run;
  run.settings.ReadOrder = 3;
  ScriptedEngine scripted;
  scripted.AddFile(run.dir.AddFile("a.dbt", 10), ScriptedFile::Make(8, Records(2), 2));
  // The status call at the start of the second pass fails: Open's Stat, the count line's,
  // the first pass's start and end, then this one.
  FailingEngine engine(scripted, btr::kOpStat, 0, 5, btr::kStatusIoError);
  ScopedEngine use(engine);
  run.Run();
  EXPECT_LINES(run.FileLines(),
               Cp({"", "Обрабатываю файл : $DIR/a.dbt", "Открыл", "Записей 2. Индексов 2",
                   "Читаю файл по индексу 0", "Прочитал удачно 2 записей",
                   "Читаю файл по индексу 1", "! Необрабатываемая ошибка"},
                  run.dir.path()));
  EXPECT_EQ(run.job->ReadErrors, 1);
}

// Reading from the end: the file line says so, logical errors carry the record's ordinal, and
// a read error names the record whose reading failed.
TEST(Run, BackwardReadingReportsRecordsByTheirOrdinal) {
  CheckRun run;
  run.settings.Reverse = true;
  ScriptedEngine engine;
  std::vector<Bytes> records = {Date(1, 2, 1999), Date(0, 5, 1999), Date(3, 4, 2000),
                                Date(1, 13, 1999)};
  ScriptedFile file = ScriptedFile::Make(4, records, 1);
  btrtest::SetKeySegment(file.stat, 0, 1, 4, 0, 3);
  engine.AddFile(run.dir.AddFile("a.dbt", 10), file);
  ScopedEngine use(engine);
  run.Run();
  const std::string logical = "! Ошибка логической проверки записи #";
  EXPECT_LINES(run.FileLines(),
               Cp({"", "Обрабатываю файл : $DIR/a.dbt (с конца)", "Открыл", "Записей 4. Индексов 1",
                   "При чтении будем проверять 1 полей",
                   " Поле № 1 Смещение 0 Длина 4 Тип date будем проверять",
                   "Читаю файл в физическом порядке",
                   logical + "4. Поле типа date в позиции 0 Некорректная дата 1.13.1999",
                   logical + "2. Поле типа date в позиции 0 Некорректная дата 0.5.1999",
                   "Прочитал удачно 4 записей"},
                  run.dir.path()));
  EXPECT_EQ(run.job->LogicalErrors, 2);
  EXPECT_TRUE(run.job->FileFailed[0]);
}

// The file's report keeps the first 10 000 logical errors and counts the rest, while the
// protocol and the run's count have every one.
TEST(Run, TheReportKeepsTheFirstTenThousandLogicalErrorsAndCountsTheRest) {
  CheckRun run;
  ScriptedEngine engine;
  std::vector<Bytes> records(10003, Date(32, 1, 2000));
  records[0] = Date(1, 1, 2000);
  ScriptedFile file = ScriptedFile::Make(4, records, 1);
  btrtest::SetKeySegment(file.stat, 0, 1, 4, 0, 3);
  engine.AddFile(run.dir.AddFile("a.dbt", 10), file);
  ScopedEngine use(engine);
  run.Run();
  EXPECT_EQ(run.job->LogicalErrors, 10002);
  ASSERT_EQ(run.view.reports.size(), 1u);
  const engine::FileReport& report = run.view.reports[0];
  ASSERT_EQ(report.logical_errors.size(), 10000u);
  EXPECT_EQ(report.logical_errors.front().record, 2);
  EXPECT_EQ(report.logical_errors.back().record, 10001);
  EXPECT_EQ(report.logical_errors_left_out, 2u);
}

TEST(Run, BackwardReadErrorNamesTheRecordThatFailed) {
  struct Case {
    std::size_t bad_record;  // 0-based, physical order
    std::string line;
  } cases[] = {
      {3, "! Ошибка чтения записи #4. Код ошибки 2 Ошибка ввода/вывода"},  // the first read
      {1, "! Ошибка чтения записи #2. Код ошибки 2 Ошибка ввода/вывода"},
  };
  for (const Case& c : cases) {
    CheckRun run;
    run.settings.Reverse = true;
    ScriptedEngine engine;
    ScriptedFile file = ScriptedFile::Make(8, Records(4), 1);
    file.bad_records[c.bad_record] = btr::kStatusIoError;
    engine.AddFile(run.dir.AddFile("a.dbt", 10), file);
    ScopedEngine use(engine);
    run.Run();
    EXPECT_EQ(run.FileLines().back(), Cp({c.line})[0]);
  }
}

TEST(Run, ForwardReadErrorNamesTheRecordAfterTheLastRead) {
  CheckRun run;
  ScriptedEngine engine;
  ScriptedFile file = ScriptedFile::Make(8, Records(4), 1);
  file.bad_records[2] = btr::kStatusIoError;
  engine.AddFile(run.dir.AddFile("a.dbt", 10), file);
  ScopedEngine use(engine);
  run.Run();
  EXPECT_EQ(run.FileLines().back(),
            Cp({"! Ошибка чтения записи #3. Код ошибки 2 Ошибка ввода/вывода"})[0]);
}

TEST(Run, OnlyTheFirstPassChecksFieldsAndEachFindingCounts) {
  CheckRun run;
  run.settings.ReadOrder = 3;
  ScriptedEngine engine;
  // DATE at offset 0, TIME at offset 4; the second record has both wrong.
  Bytes good = Date(1, 1, 2000), bad = Date(32, 1, 2000);
  for (uint8_t b : {0, 0, 0, 12}) good.push_back(b);
  for (uint8_t b : {0, 0, 0, 24}) bad.push_back(b);
  ScriptedFile file = ScriptedFile::Make(8, {good, bad}, 2);
  btrtest::SetKeySegment(file.stat, 0, 1, 4, 0, 3);
  btrtest::SetKeySegment(file.stat, 1, 5, 4, 0, 4);
  engine.AddFile(run.dir.AddFile("a.dbt", 10), file);
  ScopedEngine use(engine);
  run.Run();
  const std::string logical = "! Ошибка логической проверки записи #2. ";
  EXPECT_LINES(
      run.FileLines(),
      Cp({"", "Обрабатываю файл : $DIR/a.dbt", "Открыл", "Записей 2. Индексов 2",
          "При чтении будем проверять 2 полей",
          " Поле № 1 Смещение 0 Длина 4 Тип date будем проверять",
          " Поле № 2 Смещение 4 Длина 4 Тип time будем проверять", "Читаю файл по индексу 0",
          logical + "Поле типа date в позиции 0 Некорректная дата 32.1.2000",
          logical + "Поле типа time в позиции 4 Некорректное время 24:0:0:0",
          "Прочитал удачно 2 записей", "Читаю файл по индексу 1", "Прочитал удачно 2 записей",
          "Читаю файл в физическом порядке", "Прочитал удачно 2 записей"},
         run.dir.path()));
  EXPECT_EQ(run.job->LogicalErrors, 2);
  EXPECT_EQ(run.view.logical_errors_text, Cp({"Логических ошибок 2"})[0]);
}

// A key at position 0 names offset 65535, outside every record: each record read is a finding,
// and nothing outside the record is read. A float of neither 4 nor 8 bytes is never a finding.
TEST(Run, FieldOutsideTheRecordIsAFindingInEveryRecord) {
  CheckRun run;
  ScriptedEngine engine;
  const Bytes record(8, 0xFF);  // a NaN as a float of 8 bytes
  ScriptedFile file = ScriptedFile::Make(8, {record, record}, 2);
  btrtest::SetKeySegment(file.stat, 0, 0, 4, 0, 3);
  btrtest::SetKeySegment(file.stat, 1, 1, 6, 0, 2);
  engine.AddFile(run.dir.AddFile("a.dbt", 10), file);
  ScopedEngine use(engine);
  run.Run();
  const std::string finding = "Поле типа date в позиции 65535 Поле выходит за пределы записи";
  EXPECT_LINES(
      run.FileLines(),
      Cp({"", "Обрабатываю файл : $DIR/a.dbt", "Открыл", "Записей 2. Индексов 2",
          "При чтении будем проверять 2 полей",
          " Поле № 1 Смещение 65535 Длина 4 Тип date будем проверять",
          " Поле № 2 Смещение 0 Длина 6 Тип float будем проверять",
          "Читаю файл в физическом порядке", "! Ошибка логической проверки записи #1. " + finding,
          "! Ошибка логической проверки записи #2. " + finding, "Прочитал удачно 2 записей"},
         run.dir.path()));
  EXPECT_EQ(run.job->LogicalErrors, 2);
}

TEST(Run, StructureReportWithSegmentedAndSharedOffsets) {
  for (bool say : {true, false}) {
    CheckRun run;
    run.settings.NoScan = true;
    run.settings.SayStru = say;
    ScriptedEngine engine;
    ScriptedFile file = ScriptedFile::Make(40, Records(1, 40), 4);
    btrtest::SetKeySegment(file.stat, 0, 1, 4, 0, 1);      // key 0: integer at 0
    btrtest::SetKeySegment(file.stat, 1, 1, 10, 0, 0);     // key 1: string at 0, dropped
    btrtest::SetKeySegment(file.stat, 2, 11, 4, 0x10, 3);  // key 2: date, time, zstring
    btrtest::SetKeySegment(file.stat, 3, 15, 4, 0x10, 4);
    btrtest::SetKeySegment(file.stat, 4, 19, 10, 0, 11);
    btrtest::SetKeySegment(file.stat, 5, 30, 8, 0, 12);  // key 3: type 12
    btrtest::SetKeySegment(file.stat, 6, 38, 2, 0, 1);   // beyond the four keys
    engine.AddFile(run.dir.AddFile("a.dbt", 10), file);
    ScopedEngine use(engine);
    run.Run();
    std::vector<std::string> expected = {"", "Обрабатываю файл : $DIR/a.dbt", "Открыл",
                                         "Записей 1. Индексов 4",
                                         "При чтении будем проверять 5 полей"};
    if (say) {
      for (const char* line : {" Поле № 1 Смещение 0 Длина 4 Тип integer проверять не будем",
                               " Поле № 2 Смещение 10 Длина 4 Тип date будем проверять",
                               " Поле № 3 Смещение 14 Длина 4 Тип time будем проверять",
                               " Поле № 4 Смещение 18 Длина 10 Тип zstring будем проверять",
                               " Поле № 5 Смещение 29 Длина 8 Тип ???????? проверять не будем"})
        expected.push_back(line);
    }
    EXPECT_LINES(run.FileLines(), Cp(expected, run.dir.path()));
  }
}

TEST(Run, ErrorListLineOfASummaryNameWithBangCarriesTheLastPath) {
  CheckRun run;
  ScriptedEngine engine;
  ScriptedFile bad = ScriptedFile::Make(8, Records(1));
  bad.open_status = btr::kStatusIoError;
  engine.AddFile(run.dir.AddFile("x!.dbt", 10), bad);
  engine.AddFile(run.dir.AddFile("y.dbt", 10), ScriptedFile::Make(8, Records(1)));
  ScopedEngine use(engine);
  run.Run();
  // The file line of x!.dbt holds "!" too.
  ASSERT_EQ(run.view.errors.size(), 3u);
  EXPECT_EQ(run.view.errors[0],
            Cp({"$DIR/x!.dbt Обрабатываю файл : $DIR/x!.dbt"}, run.dir.path())[0]);
  EXPECT_EQ(run.view.errors[2], run.dir.path() + plat::kPathDelimiter + "y.dbt   x!.dbt");
}

// A front end that notes AllDone whenever the file gauge shows `at` records.
class ProgressProbe final : public engine::RecordingView {
 public:
  explicit ProgressProbe(int32_t at) : at_(at) {}
  void SetGaugeMaxValue(engine::Gauge gauge, int32_t maximum) override {
    RecordingView::SetGaugeMaxValue(gauge, maximum);
    // The last step of a progress report: both positions are set by now.
    if (file_gauge.progress == at_) seen.push_back(all_gauge.progress);
  }
  std::vector<int32_t> seen;

 private:
  int32_t at_;
};

TEST(Run, OverallProgressDuringAPassFollowsTheRecordsRead) {
  struct Case {
    uint8_t order;
    std::vector<int32_t> at_505;  // AllDone after 505 records of each pass, in pass order
  } cases[] = {
      {2, {25, 75}},  // Trunc(505 / 1000 * 50) + Trunc(50 / 100 * 100) for the second file
      {3, {12, 37, 62, 87}},
  };
  for (const Case& c : cases) {
    CheckRun run;
    run.settings.ReadOrder = c.order;
    run.settings.CheckRec = false;
    ScriptedEngine engine;
    engine.AddFile(run.dir.AddFile("a.dbt", 5000), ScriptedFile::Make(2, Records(1000, 2), 1));
    engine.AddFile(run.dir.AddFile("b.dbt", 5000), ScriptedFile::Make(2, Records(1000, 2), 1));
    ScopedEngine use(engine);
    ProgressProbe probe(505);
    run.Run("*", &probe);
    EXPECT_EQ(probe.seen, c.at_505) << "order " << int(c.order);
  }
}

// A front end that notes the file gauge's position at the end of every progress report, with
// the logical-error label it shows then.
class ReportLog final : public engine::RecordingView {
 public:
  void SetGaugeMaxValue(engine::Gauge gauge, int32_t maximum) override {
    RecordingView::SetGaugeMaxValue(gauge, maximum);
    positions.push_back(file_gauge.progress);
    labels.push_back(logical_errors_text);
  }
  std::vector<int32_t> positions;
  std::vector<std::string> labels;
};

// Inside a pass a report goes to the front end when it shows something new: a whole percent
// of a gauge (all that a gauge draws) or an error count. Every percent the pass reaches at its
// 101-record moments is shown once, at the first moment that reaches it, and an error found
// shows in its label at the next moment although no percent moves.
TEST(Run, ReportsInsideAPassGoWhenTheyShowSomethingNew) {
  constexpr int32_t kRecords = 30000;
  CheckRun run;
  ScriptedEngine engine;
  std::vector<Bytes> records(kRecords, Date(1, 2, 1999));
  records[150] = Date(0, 5, 1999);  // found at record 151: shown with the report at 202
  ScriptedFile file = ScriptedFile::Make(4, records, 1);
  btrtest::SetKeySegment(file.stat, 0, 1, 4, 0, 3);
  engine.AddFile(run.dir.AddFile("a.dbt", 100), file);
  ScopedEngine use(engine);
  ReportLog log;
  run.Run("*", &log);
  ASSERT_EQ(run.job->LogicalErrors, 1);

  // The pass start's first report (its second shows the same), then the label.
  std::vector<int32_t> expected = {0, 202};
  for (int32_t percent = 1; percent < 100; ++percent) {
    const int32_t moment = (percent * kRecords / 100 + 100) / 101;  // first 101k reaching it
    expected.push_back(moment * 101);
  }
  expected.insert(expected.end(), {0, 0});  // the pass end and the file end
  EXPECT_EQ(log.positions, expected);
  ASSERT_EQ(log.labels.size(), expected.size());
  EXPECT_EQ(log.labels[0], Cp({"Логических ошибок 0"})[0]);
  EXPECT_EQ(log.labels[1], Cp({"Логических ошибок 1"})[0]);
  EXPECT_EQ(log.file_gauge.progress, 0);
  EXPECT_EQ(log.all_gauge.progress, 0);  // the summary leaves both at 0
}

TEST(Run, ZeroTotalSizeShowsNoOverallProgressAndTheRunGoesOn) {
  CheckRun run;
  ScriptedEngine engine;
  engine.AddFile(run.dir.AddFile("a.dbt", 0), ScriptedFile::Make(2, Records(300, 2), 1));
  engine.AddFile(run.dir.AddFile("b.dbt", 0), ScriptedFile::Make(2, Records(1, 2), 1));
  ScopedEngine use(engine);
  ProgressProbe probe(202);
  run.Run("*", &probe);
  EXPECT_EQ(probe.seen, std::vector<int32_t>{0});
  EXPECT_EQ(run.job->ReadErrors, 0);
  EXPECT_EQ(enginetest::FileLines(probe.protocol).back(), Cp({"Прочитал удачно 1 записей"})[0]);
}

// A front end that fails while it shows one line: a failure outside every file check.
class FailingView final : public engine::RecordingView {
 public:
  explicit FailingView(std::string fail_at) : fail_at_(std::move(fail_at)) {}
  void AppendProtocol(std::string_view line) override {
    if (line == fail_at_) throw std::runtime_error("view failed");
    RecordingView::AppendProtocol(line);
  }
  void RunFailed(std::string_view reason) override { failures.emplace_back(reason); }
  std::vector<std::string> failures;

 private:
  std::string fail_at_;
};

TEST(Run, AFailureOutsideTheFileChecksIsToldAndLeavesTheFrontEndIdle) {
  CheckRun run;
  ScriptedEngine engine;
  engine.AddFile(run.dir.AddFile("a.dbt", 10), ScriptedFile::Make(2, Records(3, 2), 1));
  ScopedEngine use(engine);
  FailingView view(Cp({"Обработка завершена"})[0]);
  auto worker = engine::StartRun(run.settings, *run.job, run.dir.path(), "*", view, run.handover,
                                 run.regional);
  worker->WaitFor();
  ASSERT_NE(worker->FatalException(), nullptr);
  EXPECT_THROW(std::rethrow_exception(worker->FatalException()), std::runtime_error);
  EXPECT_EQ(view.failures, std::vector<std::string>{"view failed"});
  EXPECT_FALSE(view.running);
  EXPECT_FALSE(view.file_gauge.visible);
  EXPECT_FALSE(view.all_gauge.visible);
  EXPECT_EQ(view.height_restores, 1);
}

}  // namespace
