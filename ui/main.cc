// btrcheck-gui [--engine-library PATH] [DIRECTORY [MASK]]: the window. Started without
// arguments it opens on the default directory and mask; the arguments, when given, take their
// place in the two edits, and the engine calls go to the vendor's library when one is named.
#include <QApplication>
#include <QStringList>
#include <cstdio>
#include <exception>

#include "btrfile/default_engine.h"
#include "btrieve/engine_api.h"
#include "platform/standard_streams.h"
#include "ui/form1.h"
#include "ui/pictures.h"
#include "ui/start_args.h"
#ifdef BTRCHECK_OPTIONS_DIALOG
#include "ui/options_dialog.h"
#endif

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

  const ui::StartArgs args = ui::ParseStartArgs(QApplication::arguments().mid(1));
  if (args.help) {
    std::fputs(ui::kUsage, stdout);
    return 0;
  }
  if (!args.error.isEmpty()) {
    std::fprintf(stderr, "btrcheck-gui: %s\n%s", args.error.toLocal8Bit().constData(), ui::kUsage);
    return 2;
  }
  // The engine calls go to the vendor's library when one is named, else to our own engine; the
  // access layer is handed it, as by btrcheck.
  std::unique_ptr<btr::Engine> vendor;
  try {
    vendor = ui::LoadEngine(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "btrcheck-gui: %s\n", e.what());
    return 2;
  }
  btr::SetCurrentEngine(vendor ? vendor.get() : &btrfile::DefaultEngine());

  // The main window first (its creation does not touch the options dialog), then the dialog.
  Form1 = new TForm1(args.texts);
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
  btr::SetCurrentEngine(nullptr);
  return status;
}
