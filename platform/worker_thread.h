// A worker thread with a stop request, a synchronous hand-over to the front end, and a wait
// for its end that keeps serving the hand-overs.
//
// The derived class puts its work into Execute, calls Start at the end of its own constructor
// (so that Execute never runs on a half-built object) and calls Release in its destructor (so
// that the thread has ended before the derived members go).
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <thread>

#include "platform/handover.h"

namespace plat {

class WorkerThread {
 public:
  explicit WorkerThread(Handover& handover) : handover_(handover) {}
  virtual ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Sets the stop request and returns at once; Execute looks at it where it can stop.
  void Terminate() { terminated_.store(true, std::memory_order_relaxed); }
  bool Terminated() const { return terminated_.load(std::memory_order_relaxed); }

  // The body has returned (or thrown).
  bool Finished() const { return finished_.load(std::memory_order_acquire); }

  // On the front-end thread: serves hand-overs until the body has ended, then joins the thread.
  // Returns at once when the thread was never started or has been joined already.
  void WaitFor();

  // Terminate, then WaitFor: what releasing a running worker does.
  void Release();

  // An exception that escaped Execute, kept instead of ending the program; null otherwise.
  // Read it after WaitFor.
  std::exception_ptr FatalException() const { return fatal_; }

 protected:
  // Starts the thread, which runs Execute.
  void Start();
  virtual void Execute() = 0;
  void Synchronize(const std::function<void()>& fn) { handover_.Synchronize(fn); }

 private:
  void Run();

  Handover& handover_;
  std::thread thread_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::exception_ptr fatal_;
};

}  // namespace plat
