// DirectHandover: calls carried out by the worker that hands them over.
#include "platform/direct_handover.h"

#if !defined(_WIN32)
#include <ctime>
#endif

namespace plat {

#if defined(_WIN32)

DirectHandover::DirectHandover() = default;
DirectHandover::~DirectHandover() = default;

void DirectHandover::Wake() {
  {
    std::lock_guard lock(wake_mutex_);
    wake_ = true;
  }
  woken_.notify_all();
}

#else

DirectHandover::DirectHandover() {
  sem_init(&woken_, 0, 0);
}

DirectHandover::~DirectHandover() {
  sem_destroy(&woken_);
}

void DirectHandover::Wake() {
  // Async-signal-safe, unlike a condition variable.
  sem_post(&woken_);
}

#endif

void DirectHandover::Synchronize(const std::function<void()>& fn) {
  // Uncontended while the front end waits: the lock costs no system call.
  std::lock_guard lock(calls_);
  fn();
}

void DirectHandover::ServeUntil(const std::function<bool()>& done) {
  ServeUntil(done, [] {});
}

void DirectHandover::ServeUntil(const std::function<bool()>& done,
                                const std::function<void()>& urgent) {
  for (;;) {
    urgent();
    {
      // Not waited for: while a call is underway `urgent` is looked at again at the next Wake
      // or kPoll, and `done` once the calls let the lock go.
      std::unique_lock lock(calls_, std::try_to_lock);
      if (lock.owns_lock() && done()) return;
    }
#if defined(_WIN32)
    std::unique_lock lock(wake_mutex_);
    woken_.wait_for(lock, kPoll, [this] { return wake_; });
    wake_ = false;
#else
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_nsec += std::chrono::nanoseconds(kPoll).count();
    if (until.tv_nsec >= 1000000000) until.tv_sec += 1, until.tv_nsec -= 1000000000;
    // Woken, timed out or interrupted by a signal: a look in each case.
    sem_clockwait(&woken_, CLOCK_MONOTONIC, &until);
    // Wakes that came together are one look.
    while (sem_trywait(&woken_) == 0) {
    }
#endif
  }
}

}  // namespace plat
