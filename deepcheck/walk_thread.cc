// The walks' own thread and the queue of what they tell.
#include "deepcheck/walk_thread.h"

#include <utility>

namespace deepcheck {

// Runs a body on its own thread and passes its events through a bounded queue guarded by one
// mutex. Post waits on taken_ for room and Take waits on posted_ for an event or the end. Cancel
// wakes a waiting Post, then joins.
WalkThread::WalkThread(std::function<void(WalkThread&)> body)
    : thread_([this, body = std::move(body)] { Run(body); }) {}

WalkThread::~WalkThread() {
  Cancel();
}

void WalkThread::Run(const std::function<void(WalkThread&)>& body) {
  std::exception_ptr thrown;
  try {
    body(*this);
  } catch (...) {
    thrown = std::current_exception();
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  // The exception and over_ are set under one lock, so a taker that sees the end also sees what
  // was thrown.
  thrown_ = thrown;
  over_ = true;
  posted_.notify_all();
}

void WalkThread::Post(WalkEvent event) {
  std::unique_lock<std::mutex> lock(mutex_);
  taken_.wait(lock, [this] { return cancelled_ || queue_.size() < kMostQueued; });
  if (cancelled_) return;
  queue_.push_back(std::move(event));
  posted_.notify_one();
}

bool WalkThread::cancelled() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_;
}

WalkThread::Next WalkThread::Take(WalkEvent& event, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  posted_.wait_for(lock, wait, [this] { return !queue_.empty() || over_; });
  // Queued events go out before the end or an exception is reported.
  if (!queue_.empty()) {
    event = std::move(queue_.front());
    queue_.pop_front();
    taken_.notify_one();
    return Next::kTaken;
  }
  if (!over_) return Next::kNothingYet;
  if (thrown_) {
    std::exception_ptr thrown = std::exchange(thrown_, nullptr);
    lock.unlock();
    std::rethrow_exception(thrown);
  }
  return Next::kOver;
}

void WalkThread::Cancel() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    queue_.clear();
    taken_.notify_all();
  }
  // Joined outside the lock, since Run needs the mutex to finish.
  if (thread_.joinable()) thread_.join();
}

}  // namespace deepcheck
