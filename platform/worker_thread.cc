// WorkerThread: starting, stopping and waiting for the worker's thread.
#include "platform/worker_thread.h"

namespace plat {

WorkerThread::~WorkerThread() {
  // A derived class releases in its own destructor; this only catches one that did not, so
  // that a joinable thread never reaches std::thread's destructor.
  Release();
}

void WorkerThread::Start() {
  thread_ = std::thread([this] { Run(); });
}

void WorkerThread::Run() {
  try {
    Execute();
  } catch (...) {
    fatal_ = std::current_exception();
  }
  finished_.store(true, std::memory_order_release);
  handover_.Wake();
}

void WorkerThread::WaitFor() {
  if (!thread_.joinable()) return;
  handover_.ServeUntil([this] { return Finished(); });
  thread_.join();
}

void WorkerThread::Release() {
  Terminate();
  WaitFor();
}

}  // namespace plat
