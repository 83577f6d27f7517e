// The window at creation, its keys, the directory chooser and the anchors of a resize.
#include <QCheckBox>
#include <QDir>
#include <QHelpEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTabBar>
#include <QToolTip>
#include <filesystem>

#include "tests/ui/window_fixture.h"
#include "ui/options_dialog.h"

using uitest::Running;
using uitest::ShownWindow;
using uitest::WaitUntil;

class WindowTest : public QObject {
  Q_OBJECT

 private slots:
  void cleanup() { Form1 = nullptr; }

  void creationTexts() {
    auto form = ShownWindow();
    QCOMPARE(form->windowTitle(),
             QStringLiteral("Проверка битривовских файлов чтением всех записей"));
    QCOMPARE(form->size(), QSize(470, 381));
    QCOMPARE(form->minimumSize(), QSize(470, 380));
    QCOMPARE(form->EdPath->text(), QStringLiteral("d:\\merkon\\dbfile"));
    QCOMPARE(form->EdMask->text(), QStringLiteral("*.dbt"));
    // The default directory is not there: an empty list, and no message.
    QCOMPARE(form->LFiles->text(), QStringLiteral("Файлов к проверке - 0"));
    QCOMPARE(form->LSize->text(), QStringLiteral("Суммарный размер - 0"));
    QCOMPARE(form->LnError->text(), QStringLiteral("Ошибок чтения 0"));
    QCOMPARE(form->LnLogError->text(), QStringLiteral("Логических ошибок 0"));
    QCOMPARE(form->Label1->text(), QStringLiteral("Путь к файлам"));
    QCOMPARE(form->Label2->text(), QStringLiteral("Маска"));
    QCOMPARE(form->Bstart->text(), QStringLiteral("Проверить"));
    QCOMPARE(form->BStop->text(), QStringLiteral("Остановить"));
    QCOMPARE(form->BOptions->text(), QStringLiteral("Параметры ..."));
    QCOMPARE(form->BClose->text(), QStringLiteral("Выход"));
    QVERIFY(form->Bstart->isEnabled() && !form->BStop->isEnabled());
    QVERIFY(form->BOptions->isEnabled() && form->EdPath->isEnabled() && form->EdMask->isEnabled());
    for (QPushButton* b : {form->Bstart, form->BStop, form->BOptions, form->BClose})
      QVERIFY2(!b->icon().isNull(), qPrintable(b->objectName()));
    QVERIFY(form->GauFile->isHidden() && form->GauAll->isHidden());
    QCOMPARE(form->GauFile->Progress(), 0);

    QCOMPARE(form->TNb->currentIndex(), 0);
    QCOMPARE(form->TNb->count(), 3);
    QCOMPARE(form->TNb->tabText(0), QStringLiteral("Протокол проверки"));
    QCOMPARE(form->TNb->tabText(1), QStringLiteral("Ошибки"));
    QCOMPARE(form->TNb->tabText(2), QStringLiteral("О программе"));
    // The three tabs fit into the notebook's width, none hidden behind scroll buttons.
    QTabBar* tabs = form->TNb->tabBar();
    QVERIFY(tabs->tabRect(2).right() < form->TNb->width());

    const QStringList about = form->MAbout->toPlainText().split(QLatin1Char('\n'));
    const QStringList expected = {QStringLiteral("Dorvane"),
                                  QString(),
                                  QStringLiteral("Проверка битривовских фалов чтением всех "),
                                  QStringLiteral("записей."),
                                  QString(),
                                  QStringLiteral("При написании программы не пострадало ни "),
                                  QStringLiteral("одно животное."),
                                  QString(),
                                  QStringLiteral("Dorvane Версия 1.4")};
    QCOMPARE(about, expected);
    QVERIFY(form->MAbout->isReadOnly());
    QVERIFY(!form->MResult->isReadOnly() && !form->MError->isReadOnly());
    QCOMPARE(form->MResult->lineWrapMode(), QPlainTextEdit::NoWrap);
    QCOMPARE(form->MResult->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QCOMPARE(form->MResult->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QCOMPARE(form->MError->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    QCOMPARE(form->MError->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(form->MError->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QCOMPARE(form->MAbout->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(form->MAbout->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

    // The popup menu of the protocol: two items and nothing else.
    const QList<QAction*> items = form->PopaResult->actions();
    QCOMPARE(items.size(), 2);
    QCOMPARE(items[0]->text(), QStringLiteral("Сохранить как ..."));
    QCOMPARE(items[1]->text(), QStringLiteral("Оставить только ошибки"));
  }

  void creationPlaces_data() {
    QTest::addColumn<QString>("control");
    QTest::addColumn<QRect>("rect");
    QTest::newRow("EdPath") << "EdPath" << QRect(274, 24, 173, 21);
    QTest::newRow("EdMask") << "EdMask" << QRect(274, 64, 105, 21);
    QTest::newRow("LnError") << "LnError" << QRect(278, 144, 180, 20);
    QTest::newRow("Bstart") << "Bstart" << QRect(278, 200, 173, 25);
    QTest::newRow("BStop") << "BStop" << QRect(278, 240, 173, 25);
    QTest::newRow("BOptions") << "BOptions" << QRect(278, 280, 173, 25);
    QTest::newRow("BClose") << "BClose" << QRect(278, 320, 173, 25);
    QTest::newRow("TNb") << "TNb" << QRect(8, 8, 250, 337);
    QTest::newRow("GauFile") << "GauFile" << QRect(16, 296, 435, 17);
    QTest::newRow("GauAll") << "GauAll" << QRect(16, 328, 435, 17);
  }
  void creationPlaces() {
    QFETCH(QString, control);
    QFETCH(QRect, rect);
    auto form = ShownWindow();
    auto* w = form->findChild<QWidget*>(control);
    QVERIFY(w != nullptr);
    QCOMPARE(w->geometry(), rect);
  }

  // Labels sized to their text start where the form puts them and show all of it.
  void labelsShowTheirWholeText() {
    auto form = ShownWindow();
    for (QLabel* label :
         {form->Label1, form->Label2, form->LFiles, form->LSize, form->LnError, form->LnLogError}) {
      QCOMPARE(label->x(), 278);
      QVERIFY2(label->width() >= label->sizeHint().width(), qPrintable(label->objectName()));
      QVERIFY2(label->geometry().right() < form->width(), qPrintable(label->objectName()));
    }
    QCOMPARE(form->LFiles->y(), 96);
    QCOMPARE(form->LnLogError->y(), 168);
  }

  // Every count and size is shown whole at the minimum size and at a larger one: the red
  // counters and the total ran past the right edge, so 300 000 findings read as 30 000 and a
  // total of 1 099 511 627 776 bytes as 1099511627. Labels that fit keep their places; longer
  // ones grow to the left and the notebook gives them room, and takes it back after.
  void countsAreShownWhole_data() {
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QString>("count");
    QTest::newRow("minimum, 300 000") << QSize(470, 380) << QStringLiteral("300000");
    QTest::newRow("minimum, 2^40") << QSize(470, 380) << QStringLiteral("1099511627776");
    QTest::newRow("minimum, 2^64 - 1") << QSize(470, 380) << QStringLiteral("18446744073709551615");
    QTest::newRow("wider, 2^64 - 1") << QSize(700, 420) << QStringLiteral("18446744073709551615");
  }
  void countsAreShownWhole() {
    QFETCH(QSize, size);
    QFETCH(QString, count);
    auto form = ShownWindow();
    form->resize(size);
    QVERIFY(WaitUntil([&] { return form->size() == size; }));
    const auto cp = [](const QString& text) { return plat::Utf8ToCp1251(text.toStdString()); };
    form->SetReadErrorsText(cp(QStringLiteral("Ошибок чтения ") + count));
    form->SetLogicalErrorsText(cp(QStringLiteral("Логических ошибок ") + count));
    form->SetSizeText(cp(QStringLiteral("Суммарный размер - ") + count));
    form->SetFilesText(cp(QStringLiteral("Файлов к проверке - 10000, не вошло ещё ") + count));
    for (QLabel* label : {form->LFiles, form->LSize, form->LnError, form->LnLogError}) {
      const QString name = label->objectName();
      QVERIFY2(label->text().endsWith(count), qPrintable(name));
      QVERIFY2(label->width() >= label->fontMetrics().horizontalAdvance(label->text()),
               qPrintable(name));
      QVERIFY2(label->geometry().right() < form->width(), qPrintable(name));
      QVERIFY2(label->x() > form->TNb->geometry().right(), qPrintable(name));
      QVERIFY2(label->visibleRegion().boundingRect().width() == label->width(), qPrintable(name));
    }
    // Short counts again: the places and the notebook of the form.
    form->SetReadErrorsText(cp(QStringLiteral("Ошибок чтения 0")));
    form->SetLogicalErrorsText(cp(QStringLiteral("Логических ошибок 0")));
    form->SetSizeText(cp(QStringLiteral("Суммарный размер - 0")));
    form->SetFilesText(cp(QStringLiteral("Файлов к проверке - 0")));
    const int column = 278 + size.width() - 470;
    for (QLabel* label : {form->LFiles, form->LSize, form->LnError, form->LnLogError})
      QCOMPARE(label->x(), column);
    QCOMPARE(form->LnError->size(), QSize(180, 20));
    QCOMPARE(form->TNb->geometry(),
             QRect(8, 8, 250 + size.width() - 470, 337 + size.height() - 381));
  }

  void tabOrder() {
    auto form = ShownWindow();
    form->EdPath->setFocus();
    QCOMPARE(QApplication::focusWidget(), form->EdPath);
    // BStop is disabled at creation and takes no focus.
    const std::vector<QWidget*> order = {form->EdMask, form->Bstart, form->BOptions, form->BClose,
                                         form->TNb->tabBar()};
    for (QWidget* next : order) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QCOMPARE(QApplication::focusWidget(), next);
    }
  }

  // Only the protocol shows a hint: the window's, the version line.
  void hintOnTheProtocolOnly() {
    auto form = ShownWindow();
    QToolTip::hideText();
    QWidget* viewport = form->MResult->viewport();
    QHelpEvent on_protocol(QEvent::ToolTip, QPoint(10, 10), viewport->mapToGlobal(QPoint(10, 10)));
    QApplication::sendEvent(viewport, &on_protocol);
    QCOMPARE(QToolTip::text(), QStringLiteral("Dorvane Версия 1.4"));
    QToolTip::hideText();
    // The tip's text goes with the tip itself, which is deleted later than it is hidden.
    QVERIFY(WaitUntil([] {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      return !QToolTip::isVisible() && QToolTip::text().isEmpty();
    }));
    for (QWidget* other : {static_cast<QWidget*>(form->Bstart), static_cast<QWidget*>(form->LFiles),
                           form->MError->viewport(), static_cast<QWidget*>(form->EdPath)}) {
      QHelpEvent e(QEvent::ToolTip, QPoint(5, 5), other->mapToGlobal(QPoint(5, 5)));
      QApplication::sendEvent(other, &e);
      QVERIFY2(QToolTip::text().isEmpty(), qPrintable(other->objectName()));
    }
  }

  // Enter and Esc, by where the focus is.
  void keys_data() {
    QTest::addColumn<QString>("focus");
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("starts");
    QTest::addColumn<bool>("closes");
    QTest::newRow("Enter in the path") << "EdPath" << int(Qt::Key_Return) << true << false;
    QTest::newRow("Enter in the mask") << "EdMask" << int(Qt::Key_Enter) << true << false;
    QTest::newRow("Enter on the start") << "Bstart" << int(Qt::Key_Return) << true << false;
    QTest::newRow("Enter on the exit") << "BClose" << int(Qt::Key_Return) << false << true;
    QTest::newRow("Enter in the protocol") << "MResult" << int(Qt::Key_Return) << false << false;
    QTest::newRow("Esc in the path") << "EdPath" << int(Qt::Key_Escape) << false << true;
    QTest::newRow("Esc on the tabs") << "TNb" << int(Qt::Key_Escape) << false << true;
    QTest::newRow("Esc in the protocol") << "MResult" << int(Qt::Key_Escape) << false << false;
    QTest::newRow("Esc in the errors") << "MError" << int(Qt::Key_Escape) << false << false;
  }
  void keys() {
    QFETCH(QString, focus);
    QFETCH(int, key);
    QFETCH(bool, starts);
    QFETCH(bool, closes);
    uitest::ListedDir dir;
    auto form = ShownWindow({dir.QPath(), QStringLiteral("*")});
    QWidget* target =
        focus == QStringLiteral("TNb") ? form->TNb->tabBar() : form->findChild<QWidget*>(focus);
    if (focus == QStringLiteral("MError")) form->TNb->setCurrentIndex(1);
    target->setFocus();
    QCOMPARE(QApplication::focusWidget(), target);
    QTest::keyClick(target, Qt::Key(key));
    // An empty list: a started run ends at once with its summary.
    QVERIFY(WaitUntil([&] { return !Running(*form); }));
    QCOMPARE(form->Worker != nullptr, starts);
    QCOMPARE(form->isVisible(), !closes);
  }

  // Esc closes also while a run goes on; the close waits for the worker.
  void escapeDuringARun() {
    uitest::HeldRun run({"a.dbt"}, uitest::HoldingEngine::Kind::kRead, 10);
    auto& [engine, dir, form] = run;
    QVERIFY(run.StartAndHold());
    form->BStop->setFocus();
    QTest::keyClick(form->BStop, Qt::Key_Escape);
    QVERIFY(!form->isVisible());
    QVERIFY(Running(*form));
    engine.Release();
    form.reset();  // FormDestroy waits for the worker
    QCOMPARE(engine.inner.Operations().back(), uint16_t{btr::kOpClose});
  }

  // The chooser writes the directory into the edit; the count follows when the focus leaves.
  void chooserLeavesTheCountAlone() {
    uitest::ListedDir dir;
    dir.Add("a.dbt", 10);
    dir.Add("b.dbt", 20);
    auto form = ShownWindow();
    int asked = 0;
    form->EdPath->SetChooser([&](QWidget*, const QString& start) {
      ++asked;
      return start == QStringLiteral("d:\\merkon\\dbfile") ? dir.QPath() : QString();
    });
    form->EdPath->setFocus();
    QTest::keyClick(form->EdPath, Qt::Key_Down, Qt::AltModifier);
    QCOMPARE(asked, 1);
    QCOMPARE(form->EdPath->text(), dir.QPath());
    QCOMPARE(QApplication::focusWidget(), form->EdPath);
    QCOMPARE(form->LFiles->text(), QStringLiteral("Файлов к проверке - 0"));
    QTest::keyClick(form->EdPath, Qt::Key_Tab);
    QCOMPARE(form->LFiles->text(), QStringLiteral("Файлов к проверке - 2"));
    QCOMPARE(form->LSize->text(), QStringLiteral("Суммарный размер - 30"));
  }

  // Leaving the mask for another control lists anew.
  void leavingTheMaskLists() {
    uitest::ListedDir dir;
    dir.Add("a.dbt", 10);
    dir.Add("b.dat", 20);
    auto form = ShownWindow({dir.QPath(), QStringLiteral("*.dbt")});
    QCOMPARE(form->LFiles->text(), QStringLiteral("Файлов к проверке - 1"));
    form->EdMask->setFocus();
    form->EdMask->setText(QStringLiteral("*"));
    QCOMPARE(form->LFiles->text(), QStringLiteral("Файлов к проверке - 1"));
    QTest::mouseClick(form->EdPath, Qt::LeftButton);
    QCOMPARE(form->LFiles->text(), QStringLiteral("Файлов к проверке - 2"));
    QCOMPARE(form->LSize->text(), QStringLiteral("Суммарный размер - 30"));  // not added on
  }

  // A directory whose name code page 1251 cannot spell lists its files all the same.
  void pathThatCodePage1251CannotSpell() {
    uitest::ListedDir top;
    const QString dir = top.QPath() + QStringLiteral("/données");
    QVERIFY(QDir().mkdir(dir));
    uitest::ListedDir::AddTo(dir.toStdString(), "a.dbt", 10);
    auto form = ShownWindow({dir, QStringLiteral("*.dbt")});
    QCOMPARE(form->LFiles->text(), QStringLiteral("Файлов к проверке - 1"));
    QCOMPARE(form->LSize->text(), QStringLiteral("Суммарный размер - 10"));
  }

  // A mask with a directory in it is refused as the command line refuses it: an error box,
  // the list empty, and no run from the start button. Before, path a with mask ../b/*.DAT
  // listed b's files and then opened a's.
  void maskWithADirectoryIsRefused() {
    uitest::ListedDir top;
    std::filesystem::create_directory(top.Path() + "/a");
    std::filesystem::create_directory(top.Path() + "/b");
    top.Add("b/x.DAT", 10);
    QStringList boxes;
    const auto answer = [&](QDialog* d) {
      if (auto* box = qobject_cast<QMessageBox*>(d))
        boxes << box->text() + " " + box->informativeText();
      d->accept();
    };
    uitest::AnswerNextDialog(answer);
    auto form = ShownWindow({top.QPath() + "/a", QStringLiteral("../b/*.DAT")});
    const QString refusal =
        QStringLiteral("Маска задаёт только имена файлов и не может содержать \"/\" ../b/*.DAT");
    QCOMPARE(boxes, QStringList{refusal});
    QCOMPARE(form->LFiles->text(), QStringLiteral("Файлов к проверке - 0"));
    QCOMPARE(form->LSize->text(), QStringLiteral("Суммарный размер - 0"));
    uitest::AnswerNextDialog(answer);
    form->BStartClick();
    QCOMPARE(boxes, (QStringList{refusal, refusal}));
    QVERIFY(!Running(*form));
    QCOMPARE(form->Worker, nullptr);
    QCOMPARE(form->MResult->LineCount(), 0);
    QCOMPARE(form->Job->FileCount, 0u);
    // A mask of names lists as before.
    form->EdMask->setText(QStringLiteral("*.DAT"));
    form->EdPath->setText(top.QPath() + "/b");
    form->GetFiles();
    QCOMPARE(form->LFiles->text(), QStringLiteral("Файлов к проверке - 1"));
  }

  // The options button fills the dialog from the window's settings and shows it modally; its
  // OK writes into them.
  void optionsButton() {
    auto form = ShownWindow();
    TFOptions dialog(form->Settings);
    FOptions = &dialog;
    const auto forget = qScopeGuard([] { FOptions = nullptr; });
    form->Settings.NoScan = true;
    bool filled = false;
    uitest::AnswerNextDialog([&](QDialog* shown) {
      QCOMPARE(shown, &dialog);
      filled = shown->findChild<QCheckBox*>(QStringLiteral("ChNoScan"))->isChecked();
      shown->findChild<QPushButton*>(QStringLiteral("BitBtnOK"))->click();
    });
    form->BOptions->click();
    QVERIFY(filled);
    QVERIFY(form->Settings.NoScan);
    QVERIFY(!form->Settings.CheckRec && !form->Settings.Reverse);  // the dialog's cascade
  }

  // A gauge keeps its position within 0..maximum: above it shows as full, and a lower
  // maximum pulls the position down.
  void gauge_data() {
    QTest::addColumn<int>("maximum");
    QTest::addColumn<int>("position");
    QTest::addColumn<int>("then_maximum");
    QTest::addColumn<int>("shown");
    QTest::addColumn<int>("percent");
    QTest::newRow("within") << 1000 << 404 << 1000 << 404 << 40;
    QTest::newRow("above the maximum") << 100 << 150 << 100 << 100 << 100;
    QTest::newRow("below zero") << 100 << -5 << 100 << 0 << 0;
    QTest::newRow("maximum lowered") << 300 << 250 << 100 << 100 << 100;
    QTest::newRow("maximum 0") << 100 << 50 << 0 << 0 << 0;
  }
  void gauge() {
    QFETCH(int, maximum);
    QFETCH(int, position);
    QFETCH(int, then_maximum);
    QFETCH(int, shown);
    QFETCH(int, percent);
    ui::TGauge gauge;
    gauge.SetMaxValue(maximum);
    gauge.SetProgress(position);
    gauge.SetMaxValue(then_maximum);
    QCOMPARE(gauge.Progress(), shown);
    QCOMPARE(gauge.PercentDone(), percent);
  }

  // The right column keeps its distance from the top and right edges, the notebook grows, the
  // gauges stretch and keep their distance from the bottom.
  void resizeFollowsTheAnchors() {
    auto form = ShownWindow();
    form->resize(570, 431);
    QVERIFY(WaitUntil([&] { return form->size() == QSize(570, 431); }));
    QCOMPARE(form->Bstart->geometry(), QRect(378, 200, 173, 25));
    QCOMPARE(form->EdPath->geometry(), QRect(374, 24, 173, 21));
    QCOMPARE(form->TNb->geometry(), QRect(8, 8, 350, 387));
    QCOMPARE(form->GauFile->geometry(), QRect(16, 346, 535, 17));
    QCOMPARE(form->GauAll->geometry(), QRect(16, 378, 535, 17));
    form->resize(300, 200);  // not below the minimum
    QVERIFY(WaitUntil([&] { return form->size() == QSize(470, 380); }));
    QCOMPARE(form->Bstart->geometry(), QRect(278, 200, 173, 25));
  }
};

QTEST_MAIN(WindowTest)
#include "window_test.moc"
