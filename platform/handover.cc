// HandoverQueue: hand-overs queued by workers and carried out by the serving thread.
#include "platform/handover.h"

#include <sched.h>

namespace plat {

int UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

bool HandoverMayWatch() {
  static const bool may_watch = UsableCpus() > 1;
  return may_watch;
}

// Each side announces its blocking wait in an atomic and then checks for work, and the other
// side publishes work and then reads that atomic: with both in sequentially consistent order at
// least one of them sees the other, so a wait is either skipped or notified, never missed.

HandoverQueue::HandoverQueue()
    : serving_thread_(std::this_thread::get_id()), spin_(HandoverMayWatch()) {}

void HandoverQueue::AdoptServingThread() {
  serving_thread_.store(std::this_thread::get_id());
}

void HandoverQueue::Synchronize(const std::function<void()>& fn) {
  if (serving_thread_.load() == std::this_thread::get_id()) {
    fn();  // queuing here would wait for ourselves
    return;
  }
  Request request;
  request.fn = &fn;
  Request* empty = nullptr;
  if (!slot_.compare_exchange_strong(empty, &request)) {
    std::lock_guard lock(mutex_);
    pending_.push_back(&request);
    queued_.fetch_add(1);
  }
  if (server_waits_.load()) {
    { std::lock_guard lock(mutex_); }  // the server is inside its wait, or sees the request
    arrived_.notify_all();
  }
  if (!SpinUntil([&] { return request.done.load(std::memory_order_acquire); }, kWorkerSpin)) {
    std::unique_lock lock(mutex_);
    workers_wait_.fetch_add(1);
    finished_.wait(lock, [&] { return request.done.load(); });
    workers_wait_.fetch_sub(1);
  }
  if (request.error) std::rethrow_exception(request.error);
}

void HandoverQueue::SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

template <class Ready>
bool HandoverQueue::SpinUntil(const Ready& ready, std::chrono::nanoseconds spin_for) const {
  if (ready()) return true;
  if (!spin_) return false;
  // The clock is read between short runs of pauses: a pause takes from a few to a hundred
  // cycles depending on the processor, so a count of them would bound nothing.
  const auto until = std::chrono::steady_clock::now() + spin_for;
  do {
    for (int i = 0; i < 16; ++i) {
      if (ready()) return true;
      SpinPause();
    }
  } while (std::chrono::steady_clock::now() < until);
  return ready();
}

bool HandoverQueue::HasWork() const {
  return slot_.load() != nullptr || queued_.load() != 0 || woken_.load();
}

bool HandoverQueue::ServeOne(std::chrono::milliseconds timeout) {
  SpinUntil([&] { return HasWork(); }, kServerSpin);
  Request* request = slot_.exchange(nullptr);
  if (request == nullptr) {
    std::unique_lock lock(mutex_);
    server_waits_.store(true);
    arrived_.wait_for(lock, timeout, [&] { return HasWork(); });
    server_waits_.store(false);
    woken_.exchange(false);
    request = slot_.exchange(nullptr);
    if (request == nullptr) {
      if (pending_.empty()) return false;
      request = pending_.front();
      pending_.pop_front();
      queued_.fetch_sub(1);
    }
  }
  // Run without the lock: the call may itself hand over (it runs directly then) or take long.
  try {
    (*request->fn)();
  } catch (...) {
    request->error = std::current_exception();
  }
  // The worker may return as soon as it sees `done`: nothing of the request is touched after.
  request->done.store(true);
  if (workers_wait_.load()) {
    { std::lock_guard lock(mutex_); }  // a worker that saw no `done` is inside its wait now
    finished_.notify_all();
  }
  return true;
}

void HandoverQueue::ServeUntil(const std::function<bool()>& done) {
  // The timeout only bounds how late a change that nobody announced with Wake is seen.
  constexpr std::chrono::milliseconds kPoll{50};
  while (!done()) ServeOne(kPoll);
}

void HandoverQueue::Wake() {
  woken_.store(true);
  if (server_waits_.load()) {
    { std::lock_guard lock(mutex_); }  // as for a request: the server waits, or sees the flag
    arrived_.notify_all();
  }
}

}  // namespace plat
