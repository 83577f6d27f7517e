// The protocol's bytes in the views, and the two commands: the keep-only-errors filter on the
// view's lines and the save, byte for byte the command line's --save of the same run.
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <cstring>
#include <thread>

#include "tests/support/btr_writer.h"
#include "tests/ui/window_fixture.h"
#include "ui/view_text.h"

using uitest::Cp;
using uitest::HoldingEngine;
using uitest::Running;
using uitest::ShownWindow;
using uitest::WaitUntil;

namespace {

using Lines = std::vector<std::string>;

QByteArray ReadFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return "<missing>";
  return f.readAll();
}

// Types `path` into a save dialog and confirms it.
void ChooseIn(QDialog* dialog, const QString& path) {
  auto* files = qobject_cast<QFileDialog*>(dialog);
  QVERIFY(files != nullptr);
  // Typed, as the operator does: the dialog's own choosing follows its directory's loading.
  auto* name = files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  QVERIFY(name != nullptr);
  name->setText(path);
  QMetaObject::invokeMethod(files, "accept");
}

// Confirms the next save dialog with `path`.
void ConfirmSaveAs(const QString& path) {
  uitest::AnswerNextDialog([path](QDialog* dialog) { ChooseIn(dialog, path); });
}

// Every byte but 0 once, in a line of its own kind.
std::string AllBytes() {
  std::string bytes;
  for (int b = 1; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  return bytes;
}

// A 6.x file whose ZSTRING key holds control bytes, byte 0x98 and Cyrillic letters, so that
// the findings carry them into the protocol.
void WriteControlBytesFile(const std::string& path) {
  btrtest::FileSpec spec;
  spec.format = btrtest::Format::k60;
  spec.page_size = 1024;
  spec.record_length = 40;
  btrtest::SegmentSpec s;
  s.offset = 0, s.length = 30, s.flags = 0x0100 | 0x0001, s.type = 11;  // zstring
  spec.keys = {btrtest::KeySpec{{s}}};
  std::vector<std::vector<uint8_t>> records;
  for (int i = 0; i < 14; ++i) {
    std::vector<uint8_t> r(40, 0);
    std::string text = plat::Utf8ToCp1251("Зап") + std::to_string(i);
    text.push_back(static_cast<char>(1 + i));  // 0x01 .. 0x0E, 0x0A and 0x0D among them
    text.push_back(static_cast<char>(0x98));
    text.push_back(static_cast<char>(0x1F));
    text.push_back('\t');
    std::memcpy(r.data(), text.data(), text.size());
    r[35] = static_cast<uint8_t>(i);
    records.push_back(r);
  }
  std::string error;
  QVERIFY2(btrtest::WriteBtrieveFile(path, spec, records, nullptr, &error), error.c_str());
}

}  // namespace

class ProtocolTest : public QObject {
  Q_OBJECT

 private slots:
  void cleanup() { Form1 = nullptr; }

  void everyByteSurvivesTheView() {
    const std::string bytes = AllBytes() + std::string(1, '\0');
    const QString shown = ui::ToView(bytes);
    QCOMPARE(shown.size(), qsizetype(bytes.size()));
    QVERIFY(!shown.contains(QLatin1Char('\n')) && !shown.contains(QLatin1Char('\r')));
    QCOMPARE(ui::FromView(shown), bytes);
    // What the operator types that 1251 lacks is saved as '?'.
    QCOMPARE(ui::FromView(QStringLiteral("a€b✓")), std::string("a\x88"
                                                               "b?"));
  }

  // Lines through the view: none in an empty one, an empty line counts, every byte stays.
  void viewLines_data() {
    QTest::addColumn<std::vector<std::string>>("lines");
    QTest::newRow("none") << Lines{};
    QTest::newRow("one empty line") << Lines{""};
    QTest::newRow("empty lines around") << Lines{"", "a", ""};
    QTest::newRow("every byte") << Lines{AllBytes(), "\r\n", "x\ny"};
  }
  void viewLines() {
    QFETCH(std::vector<std::string>, lines);
    auto form = ShownWindow();
    form->MResult->Clear();
    for (const std::string& line : lines) form->AppendProtocol(line);
    QCOMPARE(form->MResult->LineCount(), int(lines.size()));
    QCOMPARE(form->MResult->Lines(), lines);
    QApplication::processEvents();  // the view's own flush changes nothing
    QCOMPARE(form->MResult->Lines(), lines);
  }

  // "Оставить только ошибки" on the view's lines.
  void filter_data() {
    QTest::addColumn<std::vector<std::string>>("before");
    QTest::addColumn<std::vector<std::string>>("after");
    QTest::newRow("empty protocol") << Lines{} << Lines{};
    QTest::newRow("file line last") << Cp({"Обрабатываю файл : a"}) << Lines{};
    QTest::newRow("only the one before an error")
        << Cp({"Обрабатываю файл : a", "Обрабатываю файл : b", "Открыл", "! Ошибка чтения",
               "Обрабатываю файл : c"})
        << Cp({"Обрабатываю файл : b", "! Ошибка чтения"});
    QTest::newRow("'!' inside a line") << Cp({"Обрабатываю файл : a", "Поле ! внутри", "x"})
                                       << Cp({"Обрабатываю файл : a", "Поле ! внутри"});
    QTest::newRow("run without errors")
        << Cp({"Результаты проверки битривовских файлов чтением", "", "Обрабатываю файл : a",
               "Открыл", "Записей 3. Индексов 1", "", "Обработка завершена",
               "Ошибок чтения     : 0", "Логических ошибок : 0", ""})
        << Cp({"Обработка завершена", "Ошибок чтения     : 0"});
  }
  void filter() {
    QFETCH(std::vector<std::string>, before);
    QFETCH(std::vector<std::string>, after);
    auto form = ShownWindow();
    form->MResult->SetLines(before);
    form->N2Click();
    QCOMPARE(form->MResult->Lines(), after);
    form->N2Click();  // on its own result it changes nothing
    QCOMPARE(form->MResult->Lines(), after);
    QCOMPARE(form->MError->LineCount(), 0);
  }

  // The filter during a run works on the lines there; later lines follow its result.
  void filterDuringARun() {
    uitest::HeldRun run({"a.dbt", "b.dbt"}, uitest::HoldingEngine::Kind::kOpen, 1);
    auto& [engine, dir, form] = run;
    QVERIFY(run.StartAndHold());
    form->N2Click();
    // a.dbt had no error; the line of b.dbt is the last one: nothing is left.
    QCOMPARE(form->MResult->LineCount(), 0);
    engine.Release();
    QVERIFY(WaitUntil([&] { return !Running(*form); }));
    const Lines lines = form->MResult->Lines();
    QVERIFY(!lines.empty());
    QCOMPARE(lines.front(), plat::Utf8ToCp1251("Открыл"));
    QCOMPARE(lines.back(), std::string());
  }

  // The saved file is the command line's --save of the same run, byte for byte.
  void saveIsTheCommandLinesSave() {
    uitest::OwnEngine own;
    uitest::ListedDir dir;
    WriteControlBytesFile(dir.Path() + "/controls.dbt");
    dir.Add("empty.dbt", 0);
    auto form = ShownWindow({dir.QPath(), QStringLiteral("*.dbt")});
    form->BStartClick();
    QVERIFY(WaitUntil([&] { return !Running(*form); }));
    QVERIFY(form->Job->LogicalErrors > 0);
    const QString saved = dir.QPath() + QStringLiteral("/window.txt");
    ConfirmSaveAs(saved);
    form->N1Click();

    const QString cli_saved = dir.QPath() + QStringLiteral("/cli.txt");
    QProcess cli;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    cli.setProcessEnvironment(env);
    cli.start(QStringLiteral(BTRCHECK_BINARY_DIR "/btrcheck"),
              {QStringLiteral("--save"), cli_saved, dir.QPath()});
    QVERIFY(cli.waitForFinished(30000));
    QCOMPARE(cli.exitCode(), 1);  // errors found
    const QByteArray window_bytes = ReadFile(saved);
    QCOMPARE(window_bytes, ReadFile(cli_saved));
    // The record's bytes came through, line feeds and carriage returns among them.
    for (const char b : {'\x01', '\x0a', '\x0d', '\x0e'})
      QVERIFY2(window_bytes.contains(QByteArray(1, b) + "\x98\x1f\t"),
               qPrintable(QString::number(uint8_t(b), 16)));
  }

  void saveCases_data() {
    QTest::addColumn<bool>("empty");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("refused");
    QTest::newRow("empty protocol") << true << "p.txt" << false;
    QTest::newRow("cannot be created") << false << "missing/p.txt" << true;
    // The save guard: never over a listed data file.
    QTest::newRow("a listed file") << false << "a.dbt" << true;
  }
  void saveCases() {
    QFETCH(bool, empty);
    QFETCH(QString, name);
    QFETCH(bool, refused);
    uitest::ListedDir dir;
    dir.Add("a.dbt", 100);
    auto form = ShownWindow({dir.QPath(), QStringLiteral("*")});
    const Lines protocol = Cp({"Результаты", "", "! Ошибка"});
    if (empty)
      form->MResult->Clear();
    else
      form->MResult->SetLines(protocol);
    const QString path = dir.QPath() + QLatin1Char('/') + name;
    const QByteArray before = ReadFile(path);
    QString box_text;
    ConfirmSaveAs(path);
    if (refused) {
      // The error box comes once the save dialog is gone.
      QTimer::singleShot(50, [&] {
        uitest::AnswerNextDialog([&](QDialog* d) {
          if (auto* box = qobject_cast<QMessageBox*>(d)) box_text = box->text();
          d->accept();
        });
      });
    }
    form->N1Click();
    if (refused) {
      QCOMPARE(box_text, QStringLiteral("Cannot create file ") + path);
      QCOMPARE(form->MResult->Lines(), protocol);
      QCOMPARE(ReadFile(path), before);
    } else {
      QCOMPARE(ReadFile(path), QByteArray());
    }
  }

  // A save while a run goes on: the worker keeps posting while the dialog is open; the file
  // holds the lines there when the name is confirmed.
  void saveDuringARun() {
    uitest::HeldRun run({"a.dbt", "b.dbt"}, uitest::HoldingEngine::Kind::kOpen, 1);
    auto& [engine, dir, form] = run;
    QVERIFY(run.StartAndHold());
    const QString path = dir.QPath() + QStringLiteral("/during.txt");
    bool ended_while_open = false;
    uitest::AnswerNextDialog([&](QDialog* dialog) {
      engine.Release();
      // Inside the dialog's own loop the run goes on to its end.
      ended_while_open = WaitUntil([&] { return !Running(*form); });
      ChooseIn(dialog, path);
    });
    form->N1Click();
    QVERIFY(ended_while_open);
    QByteArray expected;
    for (const std::string& line : form->MResult->Lines())
      expected += QByteArray::fromStdString(line) + "\r\n";
    QCOMPARE(ReadFile(path), expected);
    QVERIFY(
        expected.contains(QByteArray::fromStdString(plat::Utf8ToCp1251("Обработка завершена"))));
  }
};

QTEST_MAIN(ProtocolTest)
#include "protocol_test.moc"
