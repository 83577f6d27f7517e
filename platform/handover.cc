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
    arrived_.notify_all();
    finished_.wait(lock, [&] { return request.done; });
  }
  if (request.error) std::rethrow_exception(request.error);
}

bool HandoverQueue::ServeOne(std::chrono::milliseconds timeout) {
  Request* request = nullptr;
  {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, timeout, [&] { return !pending_.empty() || woken_; });
    woken_ = false;
    if (pending_.empty()) return false;
    request = pending_.front();
    pending_.pop_front();
  }
  // Run without the lock: the call may itself hand over (it runs directly then) or take long.
  try {
    (*request->fn)();
  } catch (...) {
    request->error = std::current_exception();
  }
  {
    std::lock_guard lock(mutex_);
    request->done = true;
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
