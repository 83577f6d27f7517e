// A hand-over for a front end that does nothing of its own while a worker runs (the command
// line): the worker carries its calls out itself, on its own thread, one at a time, instead of
// waking the front-end thread for each one and waiting for it.
//
// The front-end thread meanwhile only waits in ServeUntil, looking at `done` after every Wake and
// at least every kPoll. The calls and `done` never run at the same time: `done` may read what
// the calls write. What must not wait for the worker's calls (a stop asked for by a signal) goes
// in `urgent`, which runs without that lock: a worker that hands over line after line takes the
// lock again before a waiting thread gets it, and kept a stop waiting for 100 ms.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "platform/handover.h"

#if !defined(_WIN32)
#include <semaphore.h>
#endif

namespace plat {

class DirectHandover final : public Handover {
 public:
  // How late ServeUntil sees a change that nobody announced with Wake.
  static constexpr std::chrono::milliseconds kPoll{20};

  DirectHandover();
  ~DirectHandover() override;
  DirectHandover(const DirectHandover&) = delete;
  DirectHandover& operator=(const DirectHandover&) = delete;

  // Runs `fn` at once on the calling thread, while no other call and no `done` runs.
  void Synchronize(const std::function<void()>& fn) override;
  void ServeUntil(const std::function<bool()>& done) override;
  // The same, running `urgent` first at every look. A look does not wait for a call to end:
  // while one is underway, `done` is left for the next look.
  void ServeUntil(const std::function<bool()>& done, const std::function<void()>& urgent);
  // From any thread, and on POSIX from a signal handler too (it only posts a semaphore), so
  // that a stop signal is looked at at once rather than at the next kPoll.
  void Wake() override;

 private:
  std::recursive_mutex calls_;  // a call may hand over again (it runs directly then)
#if defined(_WIN32)
  std::mutex wake_mutex_;
  std::condition_variable woken_;
  bool wake_ = false;
#else
  sem_t woken_;
#endif
};

}  // namespace plat
