// The worker's synchronous hand-over to the window thread, served by Qt's event loop.
//
// A worker queues its call, posts one event to this object (unless one is on its way or the
// window thread is serving already) and waits until the call has run. The window thread
// serves the queue from that event: in its main loop and in the nested loop of every modal
// dialog. ServeUntil, for the waits of the stop and of the window's destruction, serves the
// queue directly and handles no other event, so that the operator's input waits until after.
//
// A run hands over every few microseconds. The serving side keeps taking calls for a short
// while before it returns to the event loop, and the worker watches its call for a short while
// before it sleeps, so that a hand-over seldom costs a wake-up of either thread.
#pragma once

#include <QObject>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>

#include "platform/handover.h"

namespace ui {

class QtHandover final : public QObject, public plat::Handover {
  Q_OBJECT

 public:
  // Serves on the thread that creates it.
  explicit QtHandover(QObject* parent = nullptr);
  ~QtHandover() override;

  void Synchronize(const std::function<void()>& fn) override;
  void ServeUntil(const std::function<bool()>& done) override;
  void Wake() override;

  // Runs after every served batch, on the window thread: the window puts the lines that came
  // in into its views before the event loop paints.
  void SetAfterBatch(std::function<void()> fn) { after_batch_ = std::move(fn); }

 protected:
  bool event(QEvent* e) override;

 private:
  struct Request {
    const std::function<void()>* fn = nullptr;
    std::exception_ptr error;
    std::atomic<bool> done{false};
  };

  // Runs one queued call; false when none waits.
  bool ServeOne();
  // From the posted event: serves until the queue stays empty for a moment or the time for
  // one batch is up, then lets the event loop go on.
  void ServeBatch();
  bool OnServingThread() const;

  std::mutex mutex_;
  std::condition_variable arrived_;   // a call was queued, or Wake
  std::condition_variable finished_;  // a call was carried out
  std::deque<Request*> queue_;
  bool posted_ = false;                 // a serve event is on its way
  bool in_batch_ = false;               // the window thread is serving and will look at the queue
  bool server_waits_ = false;           // ServeUntil sleeps on arrived_
  bool woken_ = false;                  // a Wake that ServeUntil has not seen
  int workers_waiting_ = 0;             // workers sleeping on finished_
  std::atomic<std::size_t> queued_{0};  // queue_.size(), for watching without the mutex
  std::function<void()> after_batch_;
};

}  // namespace ui
