// DirectHandover: calls carried out by the worker that hands them over.
#include "platform/direct_handover.h"

namespace plat {

void DirectHandover::Synchronize(const std::function<void()>& fn) {
  // Uncontended while the front end waits: the lock costs no system call.
  std::lock_guard lock(calls_);
  fn();
}

void DirectHandover::ServeUntil(const std::function<bool()>& done) {
  for (;;) {
    {
      std::lock_guard lock(calls_);
      if (done()) return;
    }
    std::unique_lock lock(wake_mutex_);
    woken_.wait_for(lock, kPoll, [this] { return wake_; });
    wake_ = false;
  }
}

void DirectHandover::Wake() {
  {
    std::lock_guard lock(wake_mutex_);
    wake_ = true;
  }
  woken_.notify_all();
}

}  // namespace plat
