// Runs from the window: the state of the controls, the height and its restoring, a resize
// during a run, the stop and the close during a run, and a second start.
#include <chrono>
#include <thread>

#include "tests/ui/window_fixture.h"

using uitest::Cp;
using uitest::HoldingEngine;
using uitest::Running;
using uitest::ShownWindow;
using uitest::WaitUntil;

namespace {

void ExpectState(const TForm1& form, bool running) {
  QCOMPARE(form.Bstart->isEnabled(), !running);
  QCOMPARE(form.BOptions->isEnabled(), !running);
  QCOMPARE(form.EdPath->isEnabled(), !running);
  QCOMPARE(form.EdMask->isEnabled(), !running);
  QCOMPARE(form.BStop->isEnabled(), running);
}

std::vector<std::string> Summary(int read_errors, int logical_errors) {
  return Cp({"", "Обработка завершена", "Ошибок чтения     : " + std::to_string(read_errors),
             "Логических ошибок : " + std::to_string(logical_errors), ""});
}

bool EndsWith(const std::vector<std::string>& lines, const std::vector<std::string>& tail) {
  return lines.size() >= tail.size() &&
         std::equal(tail.begin(), tail.end(), lines.end() - tail.size());
}

}  // namespace

class RunTest : public QObject {
  Q_OBJECT

 private slots:
  void cleanup() { Form1 = nullptr; }

  // Running: the band below the notebook, the controls; idle again: the height from before.
  void stateAndHeight() {
    HoldingEngine engine;
    uitest::ListedDir dir;
    uitest::AddScriptedFiles(engine, dir, {"a.dbt", "b.dbt"});
    engine.HoldAt(HoldingEngine::Kind::kRead, 500);
    auto form = ShownWindow({dir.QPath(), QStringLiteral("*")});
    const auto let_go = qScopeGuard([&] { engine.Release(); });
    form->BStartClick();
    QCOMPARE(form->SavedHeight, 381);
    QCOMPARE(form->height(), 381 + 4 * 17);
    ExpectState(*form, true);
    QCOMPARE(form->TNb->geometry(), QRect(8, 8, 250, 337));
    QCOMPARE(form->GauFile->geometry(), QRect(16, 364, 435, 17));
    QCOMPARE(form->GauAll->geometry(), QRect(16, 396, 435, 17));
    QVERIFY(WaitUntil([&] { return engine.Holding(); }));
    // Shown from the first progress report on, with the pass's record count as maximum.
    QVERIFY(form->GauFile->isVisible() && form->GauAll->isVisible());
    QCOMPARE(form->GauFile->MaxValue(), 1000);
    QCOMPARE(form->GauFile->Progress(), 404);
    engine.Release();
    QVERIFY(WaitUntil([&] { return !Running(*form); }));
    ExpectState(*form, false);
    QCOMPARE(form->height(), 381);
    QCOMPARE(form->TNb->geometry(), QRect(8, 8, 250, 381 - 2 * 17 - 8));
    QVERIFY(form->GauFile->isHidden() && form->GauAll->isHidden());
    QCOMPARE(form->GauFile->Progress(), 0);
    QCOMPARE(form->GauAll->Progress(), 0);
    QVERIFY(EndsWith(form->MResult->Lines(), Summary(0, 0)));
  }

  // A height the operator gives the window during a run is undone at its end; the width stays.
  void resizeDuringARun() {
    uitest::HeldRun run({"a.dbt"}, uitest::HoldingEngine::Kind::kRead, 10);
    auto& [engine, dir, form] = run;
    QVERIFY(run.StartAndHold());
    form->resize(530, 381 + 68 + 40);
    QVERIFY(WaitUntil([&] { return form->height() == 489; }));
    QCOMPARE(form->GauAll->geometry(), QRect(16, 436, 495, 17));
    QCOMPARE(form->Bstart->x(), 338);
    engine.Release();
    QVERIFY(WaitUntil([&] { return !Running(*form); }));
    QCOMPARE(form->size(), QSize(530, 381));
    QCOMPARE(form->TNb->geometry(), QRect(8, 8, 310, 381 - 2 * 17 - 8));
    QCOMPARE(form->GauAll->geometry(), QRect(16, 328, 495, 17));
  }

  // The stop: the current file's check ends, no later file opens, and the summary is in the
  // protocol before BClick returns.
  void stopDuringARun() {
    uitest::HeldRun run({"a.dbt", "b.dbt", "c.dbt"}, uitest::HoldingEngine::Kind::kRead, 150);
    auto& [engine, dir, form] = run;
    QVERIFY(run.StartAndHold());
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      engine.Release();
    });
    // What else arrives during the wait (the operator's input) is handled after it.
    bool stop_returned = false, handled_during_wait = false, handled = false;
    QTimer::singleShot(0, [&] {
      handled = true;
      handled_during_wait = !stop_returned;
    });
    form->BClick();
    stop_returned = true;
    release.join();
    ExpectState(*form, false);
    QCOMPARE(form->Worker, nullptr);
    const std::vector<std::string> lines = form->MResult->Lines();
    QVERIFY(EndsWith(lines, Summary(0, 0)));
    // The protocol, and so its save, tells the stop from a complete check whose passes ended
    // early.
    const std::string stopped =
        Cp({"! Проверка остановлена в файле : " + dir.Path() + "/a.dbt"})[0];
    QCOMPARE(lines[lines.size() - Summary(0, 0).size() - 1], stopped);
    QCOMPARE(form->MError->Lines().back(), dir.Path() + "/a.dbt " + stopped);
    QCOMPARE(engine.Opens(), 1);
    QCOMPARE(form->height(), 381);
    QVERIFY(form->GauAll->isHidden());
    QVERIFY(WaitUntil([&] { return handled; }));
    QVERIFY(!handled_during_wait);
  }

  // The close during a run waits for the worker's present step, then the window is gone.
  void closeDuringARun() {
    uitest::HeldRun run({"a.dbt", "b.dbt"}, uitest::HoldingEngine::Kind::kRead, 150);
    auto& [engine, dir, form] = run;
    QVERIFY(run.StartAndHold());
    form->BClose->click();
    QVERIFY(!form->isVisible());
    const auto start = std::chrono::steady_clock::now();
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      engine.Release();
    });
    form.reset();  // FormDestroy: releases the worker, serving its hand-overs meanwhile
    const auto waited = std::chrono::steady_clock::now() - start;
    release.join();
    QVERIFY(waited >= std::chrono::milliseconds(150));
    QCOMPARE(engine.Opens(), 1);
    QCOMPARE(engine.inner.Operations().back(), uint16_t{btr::kOpClose});
  }

  // A second start clears both views; the counters show the last run's counts until the first
  // progress report of the new one.
  void secondStart() {
    HoldingEngine engine;
    uitest::ListedDir dir;
    std::vector<btrtest::Bytes> rows(300, btrtest::Bytes{1, 2, 3, 4});
    btrtest::ScriptedFile bad = btrtest::ScriptedFile::Make(4, rows, 1);
    bad.bad_records[5] = btr::kStatusIoError;
    engine.inner.AddFile(dir.Add("a.dbt", 4096), bad);
    auto form = ShownWindow({dir.QPath(), QStringLiteral("*")});
    const auto let_go = qScopeGuard([&] { engine.Release(); });
    form->BStartClick();
    QVERIFY(WaitUntil([&] { return !Running(*form); }));
    QCOMPARE(form->LnError->text(), QStringLiteral("Ошибок чтения 1"));
    QVERIFY(form->MError->LineCount() > 0);

    engine.HoldAt(HoldingEngine::Kind::kOpen, 0);
    form->BStartClick();
    QVERIFY(WaitUntil([&] { return engine.Holding(); }));
    const std::string file_line = plat::Utf8ToCp1251("Обрабатываю файл : ") + dir.Path() + "/a.dbt";
    // The header, its empty line, and the empty line before the file's report.
    std::vector<std::string> expected =
        Cp({"Результаты проверки битривовских файлов чтением", "", ""});
    expected.push_back(file_line);
    QCOMPARE(form->MResult->Lines(), expected);
    QCOMPARE(form->MError->LineCount(), 0);
    QCOMPARE(form->LnError->text(), QStringLiteral("Ошибок чтения 1"));
    QCOMPARE(form->Job->ReadErrors, 0);
    engine.Release();
    QVERIFY(WaitUntil([&] { return !Running(*form); }));
    QCOMPARE(form->LnError->text(), QStringLiteral("Ошибок чтения 1"));
  }

  // More entries than the list holds: the count says how many were left out, and the protocol
  // says it before the first file, with "!" so that the error filter keeps it.
  void moreEntriesThanTheListHolds() {
    HoldingEngine engine;
    uitest::ListedDir dir;
    for (int i = 0; i <= 10000; ++i) dir.Add("f" + std::to_string(i) + ".dbt", 0);
    engine.HoldAt(HoldingEngine::Kind::kOpen, 0);
    auto form = ShownWindow({dir.QPath(), QStringLiteral("*.dbt")});
    const auto let_go = qScopeGuard([&] { engine.Release(); });
    QCOMPARE(form->LFiles->text(), QStringLiteral("Файлов к проверке - 10000, не вошло ещё 1"));
    form->BStartClick();
    QVERIFY(WaitUntil([&] { return engine.Holding(); }));
    const std::vector<std::string> lines = form->MResult->Lines();
    QVERIFY(lines.size() >= 4);
    QCOMPARE(lines[2], Cp({"! Список неполон: проверяются первые 10000, не вошло ещё 1"})[0]);
    QCOMPARE(lines[3], std::string());
    QCOMPARE(form->MError->LineCount(), 1);
    QCOMPARE(form->LFiles->text(), QStringLiteral("Файлов к проверке - 10000, не вошло ещё 1"));
    engine.Release();
    form->BClick();
    QVERIFY(!Running(*form));
  }
};

QTEST_MAIN(RunTest)
#include "run_test.moc"
