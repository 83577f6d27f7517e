// What the window's tests share: a directory of listed files, an engine that holds the worker
// at a chosen call until the test lets it go, waits that keep the window's event loop going,
// and the answering of modal dialogs.
#pragma once

#include <fcntl.h>
#include <unistd.h>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QScopeGuard>
#include <QString>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "btrfile/default_engine.h"
#include "btrieve/engine_api.h"
#include "platform/cp1251.h"
#include "tests/btrieve/scripted_engine.h"
#include "ui/form1.h"

namespace uitest {

// Protocol lines written as UTF-8 in the tests, as the 1251 bytes the window holds.
inline std::vector<std::string> Cp(const std::vector<std::string>& utf8) {
  std::vector<std::string> out;
  for (const std::string& line : utf8) out.push_back(plat::Utf8ToCp1251(line));
  return out;
}

inline std::string Utf8(const std::string& cp1251) {
  return plat::Cp1251ToUtf8(cp1251);
}

// A fresh directory with sparse files of given sizes.
class ListedDir {
 public:
  std::string Add(const std::string& name, off_t size) { return AddTo(Path(), name, size); }
  // The same in any directory.
  static std::string AddTo(const std::string& dir, const std::string& name, off_t size) {
    const std::string file = dir + "/" + name;
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd >= 0) {
      [[maybe_unused]] const int rc = ::ftruncate(fd, size);
      ::close(fd);
    }
    return file;
  }
  std::string Path() const { return dir_.path().toStdString(); }
  QString QPath() const { return dir_.path(); }

 private:
  QTemporaryDir dir_;
};

// Passes every call to a scripted engine; a call of the chosen kind, once the given number of
// them has gone through, waits until Release. Made the current engine while it lives.
class HoldingEngine final : public btr::Engine {
 public:
  enum class Kind { kOpen, kRead };

  HoldingEngine() : before_(btr::SetCurrentEngine(this)) {}
  ~HoldingEngine() override {
    Release();
    btr::SetCurrentEngine(before_);
  }

  // Holds the call of `kind` that comes after `passed` such calls.
  void HoldAt(Kind kind, int passed) {
    std::lock_guard lock(mutex_);
    hold_kind_ = kind;
    hold_after_ = passed;
    seen_ = 0;
    released_ = false;
    holding_ = false;
  }
  void Release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  bool Holding() const { return holding_.load(); }

  btrtest::ScriptedEngine inner;

  int16_t Call(uint16_t operation, void* pos_block, void* data_buffer, uint32_t* data_length,
               void* key_buffer, uint8_t key_length, int8_t key_number, void* client_id) override {
    const bool is_open = operation == btr::kOpOpen;
    const bool is_read = !is_open && operation != btr::kOpClose && operation != btr::kOpStat;
    {
      std::unique_lock lock(mutex_);
      if (hold_after_ >= 0 && !released_ &&
          ((hold_kind_ == Kind::kOpen && is_open) || (hold_kind_ == Kind::kRead && is_read))) {
        if (seen_++ == hold_after_) {
          holding_ = true;
          changed_.wait(lock, [&] { return released_; });
          holding_ = false;
        }
      }
    }
    return inner.Call(operation, pos_block, data_buffer, data_length, key_buffer, key_length,
                      key_number, client_id);
  }

  int Opens() const {
    int opens = 0;
    for (uint16_t op : inner.Operations()) opens += op == btr::kOpOpen;
    return opens;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Kind hold_kind_ = Kind::kRead;
  int hold_after_ = -1;  // none held
  int seen_ = 0;
  bool released_ = false;
  std::atomic<bool> holding_{false};
  btr::Engine* before_;
};

// Our own engine, current while it lives, for tests over written files.
class OwnEngine {
 public:
  OwnEngine() : before_(btr::SetCurrentEngine(&btrfile::DefaultEngine())) {}
  ~OwnEngine() { btr::SetCurrentEngine(before_); }
  OwnEngine(const OwnEngine&) = delete;
  OwnEngine& operator=(const OwnEngine&) = delete;

 private:
  btr::Engine* before_;
};

// Files of `records` records of 4 bytes each, two indexes, answered by the engine; the listing
// directory holds a file of that name for each.
inline void AddScriptedFiles(HoldingEngine& engine, ListedDir& dir,
                             const std::vector<std::string>& names, std::size_t records = 1000) {
  for (const std::string& name : names) {
    std::vector<btrtest::Bytes> rows(records, btrtest::Bytes{1, 2, 3, 4});
    engine.inner.AddFile(dir.Add(name, 4096), btrtest::ScriptedFile::Make(4, rows, 2));
  }
}

// Runs the event loop until `done` or the time is up; false when it was the time.
inline bool WaitUntil(const std::function<bool()>& done, int ms = 20000) {
  const QDeadlineTimer deadline(ms);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

// When the next modal dialog shows, `answer` gets it (and should close it). It is answered
// from inside its own loop: closed before that loop runs, a dialog would leave exec waiting.
inline void AnswerNextDialog(std::function<void(QDialog*)> answer) {
  auto* timer = new QTimer;
  timer->setInterval(5);
  auto sightings = std::make_shared<int>(0);
  QObject::connect(timer, &QTimer::timeout, [timer, answer, sightings] {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (dialog != nullptr && dialog->isVisible() && ++*sightings == 3) {
      timer->stop();
      timer->deleteLater();
      answer(dialog);
    }
  });
  timer->start();
}

// A window of its own for each case, shown and active, with the given start texts.
inline std::unique_ptr<TForm1> ShownWindow(const TForm1::StartTexts& start = {}) {
  auto form = std::make_unique<TForm1>(start);
  Form1 = form.get();
  form->show();
  form->activateWindow();
  QApplication::setActiveWindow(form.get());
  [[maybe_unused]] const bool active = QTest::qWaitForWindowActive(form.get());
  return form;
}

inline bool Running(const TForm1& form) {
  return form.BStop->isEnabled();
}

// A window over scripted files whose run the engine holds at a chosen call. The engine lets
// go before the window goes, whose destruction waits for the worker.
struct HeldRun {
  HeldRun(const std::vector<std::string>& names, HoldingEngine::Kind kind, int passed) {
    AddScriptedFiles(engine, dir, names);
    engine.HoldAt(kind, passed);
    form = ShownWindow({dir.QPath(), QStringLiteral("*")});
  }
  ~HeldRun() {
    engine.Release();
    form.reset();
  }
  // Starts the run and waits, serving the window, until the engine holds it.
  bool StartAndHold() {
    form->BStartClick();
    return WaitUntil([&] { return engine.Holding(); });
  }

  HoldingEngine engine;
  ListedDir dir;
  std::unique_ptr<TForm1> form;
};

}  // namespace uitest
