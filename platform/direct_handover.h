// A hand-over for a front end that does nothing of its own while a worker runs (the command
// line): the worker carries its calls out itself, on its own thread, one at a time, instead of
// waking the front-end thread for each one and waiting for it.
//
// The front-end thread meanwhile only waits in ServeUntil, looking at `done` after every Wake and
// at least every kPoll, so that a stop asked for by a signal handler (which can only set a flag)
// reaches the worker within that time. The calls and `done` never run at the same time: `done`
// may read what the calls write.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "platform/handover.h"

namespace plat {

class DirectHandover final : public Handover {
 public:
  // How late ServeUntil sees a change that nobody announced with Wake.
  static constexpr std::chrono::milliseconds kPoll{20};

  DirectHandover() = default;
  DirectHandover(const DirectHandover&) = delete;
  DirectHandover& operator=(const DirectHandover&) = delete;

  // Runs `fn` at once on the calling thread, while no other call and no `done` runs.
  void Synchronize(const std::function<void()>& fn) override;
  void ServeUntil(const std::function<bool()>& done) override;
  void Wake() override;

 private:
  std::recursive_mutex calls_;  // a call may hand over again (it runs directly then)
  std::mutex wake_mutex_;
  std::condition_variable woken_;
  bool wake_ = false;
};

}  // namespace plat
