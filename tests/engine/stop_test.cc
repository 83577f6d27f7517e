// Stopping a run from a front end whose hand-overs are served on a thread of its own: the
// current file's check ends as a stop ends it, no later file is opened, and the summary still
// comes before the stop returns.
#include <thread>

#include <gtest/gtest.h>

#include "tests/btrieve/scripted_engine.h"
#include "tests/engine/check_fixture.h"

namespace {

using btrtest::Bytes;
using enginetest::Cp;

// Asks for the stop while it shows the first progress report inside a pass, so that the
// worker, waiting in that hand-over, sees the request before its next read.
class StopAtFirstReport final : public engine::RecordingView {
 public:
  void SetGaugeProgress(engine::Gauge gauge, int32_t position) override {
    RecordingView::SetGaugeProgress(gauge, position);
    if (gauge == engine::Gauge::kFile && position == 101 && worker) worker->Terminate();
  }
  engine::MyThread* worker = nullptr;
};

TEST(Stop, DuringTheFirstFileEndsItsCheckAndStartsNoOther) {
  struct Case {
    uint8_t order;
    std::vector<std::string> passes;  // the lines of the stopped file after its count line
  } cases[] = {
      {1, {"Читаю файл в физическом порядке", "Прочитал 101 записей из 1000 . Нулевой ключ ?"}},
      {3,
       {"Читаю файл по индексу 0", "Прочитал 101 записей из 1000 . Нулевой ключ ?",
        "Читаю файл по индексу 1", "Прочитал 0 записей из 1000 . Нулевой ключ ?",
        "Читаю файл в физическом порядке", "Прочитал 0 записей из 1000 . Нулевой ключ ?"}},
  };
  for (const Case& c : cases) {
    enginetest::TempDir dir;
    btrtest::ScriptedEngine engine;
    for (const char* name : {"a.dbt", "b.dbt", "c.dbt"}) {
      std::vector<Bytes> records(1000, Bytes(4, 0));
      engine.AddFile(dir.AddFile(name, 1000), btrtest::ScriptedFile::Make(4, records, 2));
    }
    btrtest::ScopedEngine use(engine);
    engine::CheckSettings settings;
    settings.ReadOrder = c.order;
    auto job = std::make_unique<engine::JobState>();
    StopAtFirstReport view;
    const plat::FixedRegionalFormats regional("dd.mm.yyyy", '.', "hh:nn:ss", ':');

    std::thread front_end([&] {
      plat::HandoverQueue handover;  // served on this thread
      std::unique_ptr<engine::MyThread> worker =
          engine::StartRun(settings, *job, dir.path(), "*", view, handover, regional);
      view.worker = worker.get();  // no hand-over has been served yet
      handover.ServeUntil([&] { return worker->Terminated(); });
      // The stop button: the request, the controls back to idle, the wait that keeps serving.
      engine::StopRun(worker, view);
      EXPECT_EQ(worker, nullptr);
    });
    front_end.join();

    std::vector<std::string> expected = {"Результаты проверки битривовских файлов чтением",
                                         "",
                                         "",
                                         "Обрабатываю файл : $DIR/a.dbt",
                                         "Открыл",
                                         "Записей 1000. Индексов 2"};
    expected.insert(expected.end(), c.passes.begin(), c.passes.end());
    expected.push_back("! Проверка остановлена в файле : $DIR/a.dbt");
    for (const char* line :
         {"", "Обработка завершена", "Ошибок чтения     : 0", "Логических ошибок : 0", ""})
      expected.push_back(line);
    EXPECT_LINES(view.protocol, Cp(expected, dir.path()));
    int opens = 0;
    for (uint16_t op : engine.Operations()) opens += op == btr::kOpOpen;
    EXPECT_EQ(opens, 1);
    EXPECT_FALSE(view.running);
    EXPECT_FALSE(view.all_gauge.visible);
    EXPECT_EQ(view.height_restores, 1);
    EXPECT_FALSE(job->FileFailed[1]);
  }
}

// A stop that comes between two files cuts no file short: the line names the first file the
// run did not start, and that file is never opened.
class StopAfterFirstFile final : public engine::RecordingView {
 public:
  void SetGaugeProgress(engine::Gauge gauge, int32_t position) override {
    RecordingView::SetGaugeProgress(gauge, position);
    // 33 percent is reached when the first of three equal files has ended, not before.
    if (gauge == engine::Gauge::kAll && position == 33 && worker) worker->Terminate();
  }
  engine::MyThread* worker = nullptr;
};

TEST(Stop, BetweenFilesNamesTheFirstFileNotStarted) {
  enginetest::TempDir dir;
  btrtest::ScriptedEngine engine;
  for (const char* name : {"a.dbt", "b.dbt", "c.dbt"}) {
    std::vector<Bytes> records(1000, Bytes(4, 0));
    engine.AddFile(dir.AddFile(name, 1000), btrtest::ScriptedFile::Make(4, records, 1));
  }
  btrtest::ScopedEngine use(engine);
  engine::CheckSettings settings;
  auto job = std::make_unique<engine::JobState>();
  StopAfterFirstFile view;
  const plat::FixedRegionalFormats regional("dd.mm.yyyy", '.', "hh:nn:ss", ':');
  plat::HandoverQueue handover;
  std::unique_ptr<engine::MyThread> worker =
      engine::StartRun(settings, *job, dir.path(), "*", view, handover, regional);
  view.worker = worker.get();
  handover.ServeUntil([&] { return worker->Finished(); });
  worker.reset();

  const std::vector<std::string> tail =
      Cp({"Прочитал удачно 1000 записей", "! Проверка остановлена перед файлом : $DIR/b.dbt", "",
          "Обработка завершена"},
         dir.path());
  ASSERT_GE(view.protocol.size(), tail.size() + 3);
  const std::vector<std::string> got(view.protocol.end() - 3 - tail.size(),
                                     view.protocol.end() - 3);
  EXPECT_LINES(got, tail);
  int opens = 0;
  for (uint16_t op : engine.Operations()) opens += op == btr::kOpOpen;
  EXPECT_EQ(opens, 1);
  // The error list takes the line as it takes every line with "!".
  ASSERT_FALSE(view.errors.empty());
  EXPECT_EQ(view.errors.back(),
            Cp({"$DIR/a.dbt ! Проверка остановлена перед файлом : $DIR/b.dbt"}, dir.path())[0]);
}

}  // namespace
