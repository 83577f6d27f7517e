// The worker thread and its hand-over: calls run on the serving thread and return there
// finished, errors come back to the worker, and waiting for the worker's end keeps serving.
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/handover.h"
#include "platform/worker_thread.h"

namespace {

class BodyWorker final : public plat::WorkerThread {
 public:
  BodyWorker(plat::Handover& handover, std::function<void(BodyWorker&)> body)
      : WorkerThread(handover), body_(std::move(body)) {
    Start();
  }
  ~BodyWorker() override { Release(); }
  using WorkerThread::Synchronize;

 protected:
  void Execute() override { body_(*this); }

 private:
  std::function<void(BodyWorker&)> body_;
};

TEST(Handover, RunsOnTheServingThreadAndReturnsWhenDone) {
  plat::HandoverQueue handover;
  const std::thread::id serving = std::this_thread::get_id();
  std::vector<int> order;
  BodyWorker worker(handover, [&](BodyWorker& self) {
    for (int i = 0; i < 3; ++i) {
      self.Synchronize([&, i] {
        EXPECT_EQ(std::this_thread::get_id(), serving);
        order.push_back(i);
      });
      order.push_back(10 + i);  // after the call has run, never before
    }
  });
  worker.WaitFor();
  EXPECT_EQ(order, (std::vector<int>{0, 10, 1, 11, 2, 12}));
  EXPECT_EQ(worker.FatalException(), nullptr);
}

TEST(Handover, ErrorOfTheCallIsThrownInTheWorker) {
  plat::HandoverQueue handover;
  std::string caught;
  BodyWorker worker(handover, [&](BodyWorker& self) {
    try {
      self.Synchronize([] { throw std::runtime_error("front end failed"); });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
  });
  worker.WaitFor();
  EXPECT_EQ(caught, "front end failed");
}

TEST(Handover, CallFromTheServingThreadRunsAtOnce) {
  plat::HandoverQueue handover;
  bool ran = false;
  handover.Synchronize([&] { ran = true; });
  EXPECT_TRUE(ran);
}

// Several workers at once: one passes the fast slot while the others queue, calls that outlast
// the workers' watch put them to sleep, and pauses between hand-overs put the server to sleep.
// Every call runs once, on the serving thread, one at a time; a missed wake-up hangs here.
TEST(Handover, WorkersHandingOverAtOnceAreAllServed) {
  plat::HandoverQueue handover;
  const std::thread::id serving = std::this_thread::get_id();
  constexpr int kWorkers = 4, kCalls = 600;
  int served = 0;  // touched only by the calls, so a second call at once would race
  std::atomic<int> finished = 0;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < kCalls; ++i) {
        handover.Synchronize([&] {
          EXPECT_EQ(std::this_thread::get_id(), serving);
          ++served;
          if (i % 200 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        });
        if (w == 0 && i % 150 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
      ++finished;
      handover.Wake();
    });
  }
  handover.ServeUntil([&] { return finished == kWorkers; });
  for (std::thread& t : workers) t.join();
  EXPECT_EQ(served, kWorkers * kCalls);
}

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A hand-over that never watches: both sides block on a condition variable at once. What its
// waits cost is the floor of any hand-over on this machine as loaded as it is now.
class BlockingHandover final : public plat::Handover {
 public:
  void Synchronize(const std::function<void()>& fn) override {
    std::unique_lock lock(mutex_);
    request_ = &fn;
    done_ = false;
    changed_.notify_all();
    changed_.wait(lock, [&] { return done_; });
  }
  void ServeUntil(const std::function<bool()>& done) override {
    std::unique_lock lock(mutex_);
    while (!done()) {
      if (request_ == nullptr) {
        changed_.wait(lock);
        continue;
      }
      const std::function<void()>* fn = std::exchange(request_, nullptr);
      lock.unlock();
      (*fn)();
      lock.lock();
      done_ = true;
      changed_.notify_all();
    }
  }
  void Wake() override {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  const std::function<void()>* request_ = nullptr;
  bool done_ = false;
};

// CPU seconds of each side over `calls` hand-overs of calls that take 300 us, the worker
// pausing 300 us between them, so that each side waits for the other as long as it works.
struct WaitCost {
  double worker = 0;
  double server = 0;
};

WaitCost CostOfWaits(plat::Handover& handover, int calls) {
  using namespace std::chrono_literals;
  WaitCost cost;
  std::atomic<bool> finished = false;
  std::thread worker([&] {
    const double start = ThreadCpuSeconds();
    for (int i = 0; i < calls; ++i) {
      handover.Synchronize([] { std::this_thread::sleep_for(300us); });
      std::this_thread::sleep_for(300us);
    }
    cost.worker = ThreadCpuSeconds() - start;
    finished = true;
    handover.Wake();
  });
  const double start = ThreadCpuSeconds();
  handover.ServeUntil([&] { return finished.load(); });
  cost.server = ThreadCpuSeconds() - start;
  worker.join();
  return cost;
}

// Neither side burns a core while the other works. Each may watch the other for its watch
// time before it sleeps; beyond that it costs what sleeping costs, measured beside it with a
// hand-over that blocks at once: one and a half times that, plus twice the watch and 10 us a
// wait for the clock reads and the futex calls. Watching for a hundred microseconds, as the
// hand-over once did, costs more. The cost of sleeping moves with the machine's load, so the
// two are measured in turns and the best of three rounds counts.
TEST(Handover, BothSidesSleepWhileTheyWait) {
  constexpr int kCalls = 300;
  // The watch of each side (12 us serving, 4 us working, as the hand-over is made) twice
  // over, and 10 us, a wait. Fixed here: a hand-over that watches longer must not widen it.
  constexpr double kServerAllowance = kCalls * 34e-6, kWorkerAllowance = kCalls * 18e-6;

  bool slept = false;
  WaitCost queue_cost, floor_cost;
  for (int round = 0; round < 3 && !slept; ++round) {
    BlockingHandover blocking;
    floor_cost = CostOfWaits(blocking, kCalls);
    plat::HandoverQueue queue;
    queue_cost = CostOfWaits(queue, kCalls);
    slept = queue_cost.worker <= 1.5 * floor_cost.worker + kWorkerAllowance &&
            queue_cost.server <= 1.5 * floor_cost.server + kServerAllowance;
  }
  EXPECT_TRUE(slept) << "CPU seconds of the worker " << queue_cost.worker
                     << " (blocking: " << floor_cost.worker << "), of the serving thread "
                     << queue_cost.server << " (blocking: " << floor_cost.server << ")";
}

TEST(WorkerThread, ReleaseStopsABodyThatKeepsHandingOver) {
  plat::HandoverQueue handover;
  std::atomic<int> calls = 0;
  auto worker = std::make_unique<BodyWorker>(handover, [&](BodyWorker& self) {
    while (!self.Terminated()) self.Synchronize([&] { ++calls; });
    self.Synchronize([&] { calls += 1000; });  // a last hand-over after the stop, as a summary
  });
  while (calls < 5) handover.ServeOne(std::chrono::milliseconds(100));
  worker->Terminate();  // returns at once; the body is still waiting in a hand-over
  EXPECT_TRUE(worker->Terminated());
  worker.reset();  // waits, serving
  EXPECT_GE(calls, 1005);
}

TEST(WorkerThread, ErrorEscapingTheBodyIsKeptAndEndsItsThread) {
  plat::HandoverQueue handover;
  BodyWorker worker(handover, [](BodyWorker&) { throw std::logic_error("body failed"); });
  worker.WaitFor();
  EXPECT_TRUE(worker.Finished());
  ASSERT_NE(worker.FatalException(), nullptr);
  EXPECT_THROW(std::rethrow_exception(worker.FatalException()), std::logic_error);
}

TEST(WorkerThread, WaitingOnAnotherFrontEndThreadServesThere) {
  std::thread::id serving;
  int served_on_front_end = 0;
  std::thread front_end([&] {
    plat::HandoverQueue handover;
    serving = std::this_thread::get_id();
    BodyWorker worker(handover, [&](BodyWorker& self) {
      for (int i = 0; i < 10; ++i)
        self.Synchronize([&] { served_on_front_end += std::this_thread::get_id() == serving; });
    });
    worker.WaitFor();
  });
  front_end.join();
  EXPECT_EQ(served_on_front_end, 10);
}

}  // namespace
