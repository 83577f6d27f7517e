// QtHandover: queued calls from workers, run on the window thread.
#include "ui/qt_handover.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>
#include <chrono>

namespace ui {
namespace {

const QEvent::Type kServeEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

using Clock = std::chrono::steady_clock;
// How long a batch may keep the event loop waiting, and how long it waits for the worker's
// next call before it gives the loop back. Well below the 100 ms a window may be busy.
constexpr auto kBatchTime = std::chrono::milliseconds(8);
// The watches are longer than the command line's: once a batch has given the loop back, the
// next call costs a posted event and a wake-up of the event loop, some 100 us, and a run that
// posts a line per record would pay it for every line. They are bounded, and with progress
// reports handed over only when they show something new a pass makes about a hundred hand-overs,
// so the watching costs a pass milliseconds. Nobody watches without a second CPU: there the
// other side cannot make progress meanwhile.
std::chrono::nanoseconds NextCallWait() {
  return plat::HandoverMayWatch() ? std::chrono::microseconds(200) : std::chrono::nanoseconds{0};
}
// How long a worker watches its call before it sleeps.
std::chrono::nanoseconds WorkerWatch() {
  return plat::HandoverMayWatch() ? std::chrono::microseconds(100) : std::chrono::nanoseconds{0};
}

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

QtHandover::QtHandover(QObject* parent) : QObject(parent) {}

QtHandover::~QtHandover() = default;

bool QtHandover::OnServingThread() const {
  return QThread::currentThread() == thread();
}

void QtHandover::Synchronize(const std::function<void()>& fn) {
  if (OnServingThread()) {
    fn();  // queuing here would wait for ourselves
    return;
  }
  Request request;
  request.fn = &fn;
  bool post = false, notify = false;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(&request);
    queued_.store(queue_.size(), std::memory_order_release);
    if (!posted_ && !in_batch_) post = posted_ = true;
    notify = server_waits_;
  }
  if (notify) arrived_.notify_one();
  if (post) QCoreApplication::postEvent(this, new QEvent(kServeEvent));

  const auto watch_end = Clock::now() + WorkerWatch();
  while (!request.done.load(std::memory_order_acquire) && Clock::now() < watch_end) Pause();
  if (!request.done.load(std::memory_order_acquire)) {
    std::unique_lock lock(mutex_);
    ++workers_waiting_;
    finished_.wait(lock, [&] { return request.done.load(std::memory_order_acquire); });
    --workers_waiting_;
  }
  if (request.error) std::rethrow_exception(request.error);
}

bool QtHandover::ServeOne() {
  Request* request = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return false;
    request = queue_.front();
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_release);
  }
  try {
    (*request->fn)();
  } catch (...) {
    request->error = std::current_exception();
  }
  // The worker may return as soon as it sees `done`: nothing of the request is touched after.
  request->done.store(true, std::memory_order_release);
  bool notify;
  {
    std::lock_guard lock(mutex_);
    notify = workers_waiting_ > 0;
  }
  if (notify) finished_.notify_all();
  return true;
}

void QtHandover::ServeBatch() {
  {
    std::lock_guard lock(mutex_);
    posted_ = false;
    in_batch_ = true;
  }
  const auto batch_end = Clock::now() + kBatchTime;
  for (;;) {
    while (ServeOne()) {
      if (Clock::now() >= batch_end) break;
    }
    // The worker's next call usually follows within microseconds.
    const auto now = Clock::now();
    const auto wait_end = std::min<Clock::time_point>(now + NextCallWait(), batch_end);
    while (queued_.load(std::memory_order_acquire) == 0 && Clock::now() < wait_end) Pause();
    if (Clock::now() >= batch_end) break;
    if (queued_.load(std::memory_order_acquire) == 0) break;
  }
  bool repost = false;
  {
    std::lock_guard lock(mutex_);
    in_batch_ = false;
    // A call that came after the last look must not wait for an event nobody posts.
    if (!queue_.empty() && !posted_) repost = posted_ = true;
  }
  if (after_batch_) after_batch_();
  if (repost) QCoreApplication::postEvent(this, new QEvent(kServeEvent));
}

bool QtHandover::event(QEvent* e) {
  if (e->type() != kServeEvent) return QObject::event(e);
  ServeBatch();
  return true;
}

void QtHandover::ServeUntil(const std::function<bool()>& done) {
  // The timeout only bounds how late a change that nobody announced with Wake is seen.
  constexpr auto kPoll = std::chrono::milliseconds(50);
  while (!done()) {
    if (ServeOne()) continue;
    std::unique_lock lock(mutex_);
    if (queue_.empty() && !woken_) {
      server_waits_ = true;
      arrived_.wait_for(lock, kPoll, [&] { return !queue_.empty() || woken_; });
      server_waits_ = false;
    }
    woken_ = false;
  }
  if (after_batch_) after_batch_();
}

void QtHandover::Wake() {
  bool notify;
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
    notify = server_waits_;
  }
  if (notify) arrived_.notify_one();
}

}  // namespace ui
