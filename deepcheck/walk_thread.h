// A thread of the structure check's own for the walks of every key's index, which need nothing
// from the record pass: they run beside it, and what they tell (each note, how far a walk has
// come, each walk's end) is queued in order for the check's thread, which takes it as if it had
// walked itself. So the findings, the progress and the stops come in the order of a check that
// walks after its record pass, while the walks cost no time after it.
//
// The queue holds a bounded number of events: a walk that runs far ahead of its taker waits, so
// memory does not grow with the notes of a damaged index.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace deepcheck {

struct WalkEvent {
  enum Kind { kNote, kProgress, kEnd } kind = kNote;
  uint64_t pages = 0;  // kProgress, kEnd: index pages the walk has entered
  uint32_t page = 0;   // kNote: the page of the note; kEnd: the page where damage ended the walk
  bool whole = false;  // kEnd: the walk went through the whole tree
  std::string text;    // kNote: the note; kEnd: the damage, empty after a whole walk or a cancel
};

class WalkThread {
 public:
  // Runs `body(*this)` on a thread of its own at once. The body posts its events and asks
  // cancelled() where it can stop.
  explicit WalkThread(std::function<void(WalkThread&)> body);
  // Cancels and joins: the thread never outlives this object.
  ~WalkThread();
  WalkThread(const WalkThread&) = delete;
  WalkThread& operator=(const WalkThread&) = delete;

  // On the walking thread: queues `event`, waiting while the queue is full; after a cancel it
  // drops the event and returns at once.
  void Post(WalkEvent event);
  bool cancelled() const;

  // On the taking thread: the next event into `event` (kTaken), or kNothingYet when none came
  // within `wait`, or kOver when the body has returned and every event was taken. After kOver,
  // what the body threw is thrown here.
  enum class Next { kTaken, kNothingYet, kOver };
  Next Take(WalkEvent& event, std::chrono::milliseconds wait);

  // Tells the body to stop, and waits until its thread has ended. Events not taken are gone.
  void Cancel();

  static constexpr std::size_t kMostQueued = 4096;

 private:
  void Run(const std::function<void(WalkThread&)>& body);

  mutable std::mutex mutex_;
  std::condition_variable posted_, taken_;
  std::deque<WalkEvent> queue_;
  bool cancelled_ = false;
  bool over_ = false;
  std::exception_ptr thrown_;
  std::thread thread_;  // last: started when everything above is made
};

}  // namespace deepcheck
