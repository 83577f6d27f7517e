// The worker thread and its hand-over: calls run on the serving thread and return there
// finished, errors come back to the worker, and waiting for the worker's end keeps serving.
#include <time.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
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

// Neither side burns a core while the other works: a worker waits for calls that take 300 us,
// and the serving thread for a worker that pauses 300 us between them. Each may watch the other
// for some microseconds before it sleeps, and a wake-up costs some more; watching for a
// hundred microseconds, as the hand-over once did, costs more than the bound.
TEST(Handover, BothSidesSleepWhileTheyWait) {
  using namespace std::chrono_literals;
  plat::HandoverQueue handover;
  constexpr int kCalls = 300;
  constexpr double kCpuPerWait = 80e-6;  // the watch, the futex calls and the wake-up
  double worker_cpu = 0;
  std::atomic<bool> finished = false;
  std::thread worker([&] {
    const double start = ThreadCpuSeconds();
    for (int i = 0; i < kCalls; ++i) {
      handover.Synchronize([] { std::this_thread::sleep_for(300us); });
      std::this_thread::sleep_for(300us);
    }
    worker_cpu = ThreadCpuSeconds() - start;
    finished = true;
    handover.Wake();
  });
  const double start = ThreadCpuSeconds();
  handover.ServeUntil([&] { return finished.load(); });
  const double server_cpu = ThreadCpuSeconds() - start;
  worker.join();
  EXPECT_LT(worker_cpu, kCalls * kCpuPerWait);
  EXPECT_LT(server_cpu, kCalls * kCpuPerWait);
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
