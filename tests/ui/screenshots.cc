// btrcheck-gui-screenshots DIRECTORY OUT: opens the window as btrcheck-gui does, checks
// DIRECTORY, and saves pictures into OUT: the window after the run (window.png), its error
// page (errors.png) and, where the program has it, the options dialog (options.png).
// scripts/screenshots.sh runs it under Xvfb.
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QPixmap>
#include <QThread>
#include <cstdio>

#include "btrfile/default_engine.h"
#include "ui/form1.h"
#include "ui/pictures.h"
#ifdef BTRCHECK_OPTIONS_DIALOG
#include "ui/options_dialog.h"
#endif

namespace {

// Lets the window paint: a few passes of the event loop.
void Settle() {
  for (int i = 0; i < 20; ++i) {
    QApplication::processEvents();
    QThread::msleep(10);
  }
}

bool Save(QWidget* window, const QString& path) {
  Settle();
  const bool saved = window->grab().save(path);
  std::printf("%s %s\n", saved ? "saved" : "could not save", qPrintable(path));
  return saved;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 3) {
    std::fputs("usage: btrcheck-gui-screenshots DIRECTORY OUT\n", stderr);
    return 2;
  }
  QApplication::setApplicationName(QStringLiteral("btrcheck-gui"));
  QApplication::setApplicationDisplayName(
      QStringLiteral("Проверка битривовских файлов чтением всех записей"));
  QApplication::setWindowIcon(ui::ProgramIcon());
  const QString out = QString::fromLocal8Bit(argv[2]);
  QDir().mkpath(out);

  btr::SetCurrentEngine(&btrfile::DefaultEngine());
  TForm1::StartTexts start;
  start.path = QString::fromLocal8Bit(argv[1]);
  Form1 = new TForm1(start);
#ifdef BTRCHECK_OPTIONS_DIALOG
  FOptions = new TFOptions(Form1->Settings);
#endif
  Form1->show();
  Settle();

  Form1->Bstart->click();
  const QDeadlineTimer deadline(60000);
  while (Form1->BStop->isEnabled() && !deadline.hasExpired()) QApplication::processEvents();
  bool ok = !Form1->BStop->isEnabled();
  ok = Save(Form1, out + QStringLiteral("/window.png")) && ok;
  Form1->TNb->setCurrentIndex(1);
  ok = Save(Form1, out + QStringLiteral("/errors.png")) && ok;
  Form1->TNb->setCurrentIndex(0);
#ifdef BTRCHECK_OPTIONS_DIALOG
  FOptions->Fill(Form1->Settings);
  FOptions->show();
  ok = Save(FOptions, out + QStringLiteral("/options.png")) && ok;
  FOptions->hide();
  delete FOptions;
#endif
  delete Form1;
  return ok ? 0 : 1;
}
