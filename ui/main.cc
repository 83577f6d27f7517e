// btrcheck-gui [DIRECTORY [MASK]]: the window. Started without arguments it opens on the
// default directory and mask; the arguments, when given, take their place in the two edits.
#include <QApplication>
#include <QStringList>
#include <cstdio>

#include "btrfile/default_engine.h"
#include "btrieve/engine_api.h"
#include "platform/standard_streams.h"
#include "ui/form1.h"
#include "ui/pictures.h"
#ifdef BTRCHECK_OPTIONS_DIALOG
#include "ui/options_dialog.h"
#endif

namespace {

constexpr const char* kUsage =
    "usage: btrcheck-gui [DIRECTORY [MASK]]\n"
    "Opens the window that checks Btrieve data files by reading all of their records.\n"
    "DIRECTORY and MASK (default *.dbt) fill the path and mask fields at the start.\n";

}  // namespace

int main(int argc, char** argv) {
  // Before anything is opened: a closed standard stream would hand its descriptor to a saved
  // protocol, and Qt's notes would go into it.
  if (!plat::OpenClosedStandardStreams()) return 2;
  QApplication app(argc, argv);
  const QString title = QStringLiteral("Проверка битривовских файлов чтением всех записей");
  QApplication::setApplicationName(QStringLiteral("btrcheck-gui"));
  QGuiApplication::setDesktopFileName(QStringLiteral("btrcheck-gui"));
  QApplication::setApplicationDisplayName(title);
  QApplication::setWindowIcon(ui::ProgramIcon());

  const QStringList args = QApplication::arguments().mid(1);
  if (args.contains(QStringLiteral("--help")) || args.contains(QStringLiteral("-h"))) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (args.size() > 2 || (!args.isEmpty() && args.first().startsWith(QLatin1Char('-')))) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  TForm1::StartTexts start;
  if (args.size() >= 1) start.path = args[0];
  if (args.size() >= 2) start.mask = args[1];

  // The engine calls go to our own engine; the access layer is handed it, as by btrcheck.
  btr::SetCurrentEngine(&btrfile::DefaultEngine());

  // The main window first (its creation does not touch the options dialog), then the dialog.
  Form1 = new TForm1(start);
#ifdef BTRCHECK_OPTIONS_DIALOG
  FOptions = new TFOptions(Form1->Settings);
#endif
  Form1->show();
  const int status = QApplication::exec();
#ifdef BTRCHECK_OPTIONS_DIALOG
  delete FOptions;
  FOptions = nullptr;
#endif
  // Destroying the window stops a run that is still going and waits for its worker.
  delete Form1;
  Form1 = nullptr;
  return status;
}
