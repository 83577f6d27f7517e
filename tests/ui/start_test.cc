// The command line of btrcheck-gui: its arguments, and the vendor's library it names answering
// a run in the window.
#include "tests/ui/window_fixture.h"
#include "ui/start_args.h"

using uitest::Cp;
using uitest::ShownWindow;
using uitest::WaitUntil;

// Follows a command line through its stages: ParseStartArgs sorts the arguments, LoadEngine turns
// the result into an engine or null, and the window takes the texts. Only the last test goes the
// whole way and judges by the lines left in the protocol. Form1 and the current engine are shared
// by the whole process, so what a test sets there has to be undone after it.
class StartTest : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test calls this after each test function, a failed one too; by then the window that
  // ShownWindow put into Form1 is destroyed.
  void cleanup() { Form1 = nullptr; }

  void arguments() {
    struct Case {
      QStringList args;
      // Empty means the argument was not given, which differs from an empty text.
      std::optional<QString> library, path, mask;
      bool help = false;
      bool error = false;
    } cases[] = {
        {{}, {}, {}, {}},
        {{"/srv/base"}, {}, "/srv/base", {}},
        {{"/srv/base", "*.DAT"}, {}, "/srv/base", "*.DAT"},
        {{"--engine-library", "/opt/lib.so", "/srv"}, "/opt/lib.so", "/srv", {}},
        {{"/srv", "--engine-library=/opt/lib.so", "*.b"}, "/opt/lib.so", "/srv", "*.b"},
        {{"--", "--odd-dir"}, {}, "--odd-dir", {}},
        {{"-"}, {}, "-", {}},
        {{"/srv", "--help"}, {}, "/srv", {}, true},
        {{"--engine-library"}, {}, {}, {}, false, true},
        {{"--engine-library="}, {}, {}, {}, false, true},
        {{"--unknown"}, {}, {}, {}, false, true},
        {{"a", "b", "c"}, {}, {}, {}, false, true},
    };
    for (const Case& c : cases) {
      const ui::StartArgs got = ui::ParseStartArgs(c.args);
      // A failed check leaves the function at once, so the message has to name the row.
      const QByteArray what = c.args.join(' ').toUtf8();
      QVERIFY2(got.error.isEmpty() != c.error, what.constData());
      if (c.error) continue;
      QVERIFY2(got.engine_library == c.library, what.constData());
      QVERIFY2(got.texts.path == c.path, what.constData());
      QVERIFY2(got.texts.mask == c.mask, what.constData());
      QVERIFY2(got.help == c.help, what.constData());
    }
  }

  void libraryThatCannotBeLoaded() {
    const ui::StartArgs args = ui::ParseStartArgs({"--engine-library", "/nonexistent/libbtrv.so"});
    // Parsing accepts any path; a library that will not load shows only in LoadEngine.
    QVERIFY(args.error.isEmpty());
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, ui::LoadEngine(args));
    QVERIFY(ui::LoadEngine(ui::ParseStartArgs({})) == nullptr);
  }

  // The stand-in library answers "...missing..." with status 12; our engine would open the
  // empty file and answer 30.
  void theNamedLibraryAnswersTheWindowsRun() {
    uitest::ListedDir dir;
    dir.Add("a_missing.dbt", 0);
    const ui::StartArgs args =
        ui::ParseStartArgs({"--engine-library", TEST_LIBRARY, dir.QPath(), "*.dbt"});
    const std::unique_ptr<btr::Engine> vendor = ui::LoadEngine(args);
    QVERIFY(vendor != nullptr);
    btr::Engine* before = btr::SetCurrentEngine(vendor.get());
    // Locals go in reverse order: the window first, which waits for its worker, then the engine
    // before is current again, and only then is the vendor's engine deleted.
    const auto restore = qScopeGuard([&] { btr::SetCurrentEngine(before); });
    auto form = ShownWindow(args.texts);
    form->BStartClick();
    QVERIFY(WaitUntil([&] { return !uitest::Running(*form); }));
    const std::vector<std::string> lines = form->MResult->Lines();
    QVERIFY(std::find(lines.begin(), lines.end(),
                      Cp({"! Ошибка : не смог открыть файл.  Код ошибки 12 Файл не найден"})[0]) !=
            lines.end());
  }
};

QTEST_MAIN(StartTest)
#include "start_test.moc"
