// The synchronous hand-over from a worker thread to the front-end thread.
//
// A worker never touches the front end itself: it hands a call over and waits until the
// front-end thread has carried it out. The front end implements Handover (a window with a
// blocking queued call, the command line and tests with HandoverQueue) and keeps serving
// hand-overs whenever it waits, above all while it waits for a worker to end: a plain blocking
// wait would leave the worker stuck in its next hand-over for ever.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace plat {

// A worker hands over in bursts: a file's lines come a few microseconds apart, with the opening
// of the file or a short pass between them. Waking a sleeping thread on another CPU costs tens
// of microseconds, and once one side sleeps, each hand-over after it pays for two such
// wake-ups, so each side of a hand-over watches the other briefly before it blocks: the serving
// thread long enough to see the next request of a burst, the worker long enough for a short
// call to run. Every implementation keeps to these bounds.
inline constexpr std::chrono::nanoseconds kHandoverServerWatch{12000};
inline constexpr std::chrono::nanoseconds kHandoverWorkerWatch{4000};

// False when the process may run on one CPU only (taskset, a cgroup's cpuset): there the other
// side cannot make progress while we watch, so nobody watches. Read once, when asked first.
bool HandoverMayWatch();

// The CPUs this process may run on (taskset, a cgroup's cpuset); 1 when that cannot be told.
int UsableCpus();

class Handover {
 public:
  virtual ~Handover() = default;

  // Worker side: runs `fn` on the front-end thread and returns when it has run. An exception
  // thrown by `fn` is thrown again here, on the calling thread. Called on the front-end thread
  // itself, it runs `fn` at once.
  virtual void Synchronize(const std::function<void()>& fn) = 0;

  // Front-end side: carries out hand-overs until `done()` is true. `done` is asked on the
  // front-end thread, at the start and after every hand-over and every Wake.
  virtual void ServeUntil(const std::function<bool()>& done) = 0;

  // Any thread: something that `done` of a ServeUntil looks at may have changed.
  virtual void Wake() = 0;
};

// A hand-over served from a queue by the thread that created it.
class HandoverQueue final : public Handover {
 public:
  HandoverQueue();
  HandoverQueue(const HandoverQueue&) = delete;
  HandoverQueue& operator=(const HandoverQueue&) = delete;

  void Synchronize(const std::function<void()>& fn) override;
  void ServeUntil(const std::function<bool()>& done) override;
  void Wake() override;

  // Carries out one pending hand-over, waiting at most `timeout` for one to arrive; a Wake
  // ends the wait early. Returns true when a hand-over ran.
  bool ServeOne(std::chrono::milliseconds timeout);

  // Serves on the calling thread from now on (the thread that serves is the one whose own
  // Synchronize calls run directly).
  void AdoptServingThread();

 private:
  struct Request {
    const std::function<void()>* fn = nullptr;
    std::exception_ptr error;
    std::atomic<bool> done{false};
  };

  static constexpr std::chrono::nanoseconds kServerSpin = kHandoverServerWatch;
  static constexpr std::chrono::nanoseconds kWorkerSpin = kHandoverWorkerWatch;
  static void SpinPause();
  // Watches `ready` for at most `spin_for` (not at all without a second CPU); true when it held.
  template <class Ready>
  bool SpinUntil(const Ready& ready, std::chrono::nanoseconds spin_for) const;

  // Whether a request waits in the slot or the queue, or a Wake came.
  bool HasWork() const;

  // The fast path: one request at a time passes through `slot_` without the mutex, so that a
  // hand-over costs the two threads little more than passing the request and its done flag
  // between them. A request that finds the slot taken (another worker's) is queued instead.
  alignas(64) std::atomic<Request*> slot_{nullptr};
  std::atomic<std::size_t> queued_{0};  // requests pushed and not yet taken
  std::atomic<bool> woken_{false};      // a Wake not yet seen by the serving thread

  // Set only around a blocking wait, so that the other side takes the mutex and notifies only
  // when somebody sleeps; read on every hand-over, written rarely: a line of their own.
  alignas(64) std::atomic<bool> server_waits_{false};  // the serving thread waits on arrived_
  std::atomic<int> workers_wait_{0};                   // workers waiting on finished_
  std::atomic<std::thread::id> serving_thread_;
  const bool spin_;  // more than one CPU to run on, taken when the queue is made

  alignas(64) std::mutex mutex_;
  std::condition_variable arrived_;   // a request was queued, or Wake
  std::condition_variable finished_;  // a request was carried out
  std::deque<Request*> pending_;
};

}  // namespace plat
