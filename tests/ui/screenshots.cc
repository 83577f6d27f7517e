// btrcheck-gui-screenshots DIRECTORY OUT: opens the window as btrcheck-gui does, checks
// DIRECTORY, and saves pictures into OUT: the window during the run, with its gauges
// (running.png), after the run (window.png), its error page (errors.png) and, where the
// program has it, the options dialog (options.png).
// scripts/screenshots.sh runs it under Xvfb.
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QPixmap>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "btrfile/default_engine.h"
#include "btrieve/engine_api.h"
#include "ui/form1.h"
#include "ui/pictures.h"
#ifdef BTRCHECK_OPTIONS_DIALOG
#include "ui/options_dialog.h"
#endif

namespace {

// Our engine, holding the run at one record read until the picture of the running window
// is taken.
class HeldEngine final : public btr::Engine {
 public:
  explicit HeldEngine(int hold_at) : hold_at_(hold_at) {}
  int16_t Call(uint16_t operation, void* pos_block, void* data_buffer, uint32_t* data_length,
               void* key_buffer, uint8_t key_length, int8_t key_number, void* client_id) override {
    if (operation != btr::kOpOpen && operation != btr::kOpClose && operation != btr::kOpStat &&
        ++reads_ == hold_at_) {
      held_ = true;
      std::unique_lock lock(mutex_);
      released_cv_.wait(lock, [&] { return released_; });
    }
    return btrfile::DefaultEngine().Call(operation, pos_block, data_buffer, data_length, key_buffer,
                                         key_length, key_number, client_id);
  }
  int16_t OpenLongName(void* pos_block, void* data_buffer, uint32_t* data_length, void* key_buffer,
                       uint8_t key_length, int8_t key_number, void* client_id,
                       std::string_view file_name) override {
    return btrfile::DefaultEngine().OpenLongName(pos_block, data_buffer, data_length, key_buffer,
                                                 key_length, key_number, client_id, file_name);
  }
  bool Held() const { return held_; }
  void Release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
  }

 private:
  const int hold_at_;
  int reads_ = 0;  // on the worker thread only
  std::atomic<bool> held_{false};
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
};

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

  // Held halfway through the first file's 300 records.
  HeldEngine engine(150);
  btr::SetCurrentEngine(&engine);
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
  while (!engine.Held() && Form1->BStop->isEnabled() && !deadline.hasExpired())
    QApplication::processEvents();
  bool ok = engine.Held();
  ok = Save(Form1, out + QStringLiteral("/running.png")) && ok;
  engine.Release();
  while (Form1->BStop->isEnabled() && !deadline.hasExpired()) QApplication::processEvents();
  ok = ok && !Form1->BStop->isEnabled();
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
  engine.Release();
  delete Form1;
  btr::SetCurrentEngine(nullptr);
  return ok ? 0 : 1;
}
