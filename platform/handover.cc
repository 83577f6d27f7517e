// HandoverQueue: hand-overs queued by workers and carried out by the serving thread.
#include "platform/handover.h"

namespace plat {

HandoverQueue::HandoverQueue() : serving_thread_(std::this_thread::get_id()) {}

void HandoverQueue::AdoptServingThread() {
  std::lock_guard lock(mutex_);
  serving_thread_ = std::this_thread::get_id();
}

void HandoverQueue::Synchronize(const std::function<void()>& fn) {
  Request request;
  request.fn = &fn;
  {
    std::unique_lock lock(mutex_);
    if (serving_thread_ == std::this_thread::get_id()) {
      // Queuing here would wait for ourselves.
      lock.unlock();
      fn();
      return;
    }
    pending_.push_back(&request);
    queued_.fetch_add(1, std::memory_order_release);
  }
  arrived_.notify_all();
  for (int i = 0; i < kSpins && !request.done.load(std::memory_order_acquire); ++i) SpinPause();
  if (!request.done.load(std::memory_order_acquire)) {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return request.done.load(std::memory_order_acquire); });
  }
  if (request.error) std::rethrow_exception(request.error);
}

void HandoverQueue::SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

bool HandoverQueue::ServeOne(std::chrono::milliseconds timeout) {
  for (int i = 0; i < kSpins && queued_.load(std::memory_order_acquire) == 0; ++i) SpinPause();
  Request* request = nullptr;
  {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, timeout, [&] { return !pending_.empty() || woken_; });
    woken_ = false;
    if (pending_.empty()) return false;
    request = pending_.front();
    pending_.pop_front();
    queued_.fetch_sub(1, std::memory_order_relaxed);
  }
  // Run without the lock: the call may itself hand over (it runs directly then) or take long.
  try {
    (*request->fn)();
  } catch (...) {
    request->error = std::current_exception();
  }
  {
    // Under the lock, so that a worker about to block cannot miss it.
    std::lock_guard lock(mutex_);
    request->done.store(true, std::memory_order_release);
  }
  finished_.notify_all();
  return true;
}

void HandoverQueue::ServeUntil(const std::function<bool()>& done) {
  // The timeout only bounds how late a change that nobody announced with Wake is seen.
  constexpr std::chrono::milliseconds kPoll{50};
  while (!done()) ServeOne(kPoll);
}

void HandoverQueue::Wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  arrived_.notify_all();
}

}  // namespace plat
