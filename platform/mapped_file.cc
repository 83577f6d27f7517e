// Read-only mappings and the SIGBUS guard around copies out of them (POSIX); elsewhere no
// mapping is offered.
#include "platform/mapped_file.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#define BTRCHECK_HAVE_MMAP 1
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#endif

namespace plat {
namespace {

std::atomic<bool> mapping_allowed{true};
std::atomic<uint64_t> guarded_faults{0};
std::atomic<uint64_t> mappings_made{0};
std::atomic<uint64_t> mappings_held{0};
std::atomic<unsigned> undo_threads{1};

#ifdef BTRCHECK_HAVE_MMAP

// The copy in progress on this thread. Set before the copy starts, so that the handler,
// which reads it on the faulting thread, never meets it uninitialised.
struct Guard {
  sigjmp_buf jump;
  const uint8_t* begin = nullptr;
  const uint8_t* end = nullptr;
  volatile sig_atomic_t armed = 0;
};
thread_local Guard guard;

struct sigaction previous_action;

void OnBusError(int signal, siginfo_t* info, void* context) {
  Guard& g = guard;
  const auto* address = static_cast<const uint8_t*>(info->si_addr);
  if (g.armed && info->si_code > 0 && address >= g.begin && address < g.end) {
    g.armed = 0;
    // The signal mask is as it was at sigsetjmp: SA_NODEFER left SIGBUS unblocked.
    siglongjmp(g.jump, 1);
  }
  // Not a fault of a guarded copy: the action before ours takes it. A handler of its own (a
  // sanitizer's, say) is called as it expects; the default action is put back, and a fault
  // then happens again as the instruction is retried, a sent signal is sent again.
  if (previous_action.sa_flags & SA_SIGINFO) {
    if (previous_action.sa_sigaction != nullptr) {
      previous_action.sa_sigaction(signal, info, context);
      return;
    }
  } else if (previous_action.sa_handler != SIG_DFL && previous_action.sa_handler != SIG_IGN) {
    previous_action.sa_handler(signal);
    return;
  }
  sigaction(SIGBUS, &previous_action, nullptr);
  if (info->si_code <= 0) raise(signal);
}

// Whether the handler is in place; without it a copy must not run.
bool InstallHandler() {
  static std::once_flag once;
  static bool installed = false;
  std::call_once(once, [] {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    installed = sigaction(SIGBUS, &action, &previous_action) == 0;
  });
  return installed;
}

// Kept apart, and never inlined, so that nothing of the caller lives across the jump back.
// Copies `n` bytes from `from` to `out`, then `n2` (none: 0) from `from2` to `out2`. The guard
// spans both sources and what lies between; this thread reads nothing else while it is armed.
__attribute__((noinline)) bool GuardedCopy(void* out, const uint8_t* from, std::size_t n,
                                           void* out2, const uint8_t* from2, std::size_t n2) {
  guard.begin = n2 == 0 ? from : std::min(from, from2);
  guard.end = n2 == 0 ? from + n : std::max(from + n, from2 + n2);
  if (sigsetjmp(guard.jump, 0) != 0) {
    guarded_faults.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  guard.armed = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(out, from, n);
  if (n2 != 0) std::memcpy(out2, from2, n2);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  guard.armed = 0;
  return true;
}

// The same guard around a visit of the whole mapping [base, base + length).
__attribute__((noinline)) bool GuardedVisit(MappedFile::Visitor visit, void* context,
                                            const uint8_t* base, uint64_t length) {
  guard.begin = base;
  guard.end = base + length;
  if (sigsetjmp(guard.jump, 0) != 0) {
    guarded_faults.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  guard.armed = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  visit(context, base, length);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  guard.armed = 0;
  return true;
}

// Below this a mapping is undone by one thread: starting others would cost more than they save.
constexpr uint64_t kSlicedUndoBytes = 64ull << 20;
// Slices end on a boundary of the page tables' second level, so that no two threads take back
// entries of one table.
constexpr uint64_t kSliceAlignment = 2ull << 20;

// The pages of [base, base + length) taken back in `threads` slices side by side. Dropping the
// pages of a mapping (MADV_DONTNEED) holds the address space only for reading, unlike munmap,
// so the slices run at once; the unmap after them finds nothing left to take back. A thread
// that cannot be started leaves its slice to this one.
void DropPagesInSlices(uint8_t* base, uint64_t length, unsigned threads) {
  uint64_t slice = (length + threads - 1) / threads;
  slice = (slice + kSliceAlignment - 1) & ~(kSliceAlignment - 1);
  const auto drop = [base, length, slice](uint64_t index) {
    const uint64_t begin = index * slice;
    if (begin < length)
      madvise(base + begin, static_cast<std::size_t>(std::min(slice, length - begin)),
              MADV_DONTNEED);
  };
  std::vector<std::thread> helpers;
  uint64_t index = 1;
  for (; index < threads && index * slice < length; ++index) {
    try {
      helpers.emplace_back(drop, index);
    } catch (...) {
      break;
    }
  }
  for (uint64_t rest = index; rest < threads; ++rest) drop(rest);
  drop(0);
  for (std::thread& helper : helpers) helper.join();
}

// The shared mappings alive or let go of, by file and length; the dead ones are pruned as new
// ones are made.
struct SharedEntry {
  dev_t device;
  ino_t inode;
  uint64_t length;
  std::weak_ptr<const MappedFile> mapping;
};
std::mutex shared_mutex;
std::vector<SharedEntry> shared_entries;

#endif

}  // namespace

void SetUndoThreads(unsigned threads) {
  undo_threads.store(std::max(1u, threads), std::memory_order_relaxed);
}

uint64_t MappingsMade() {
  return mappings_made.load(std::memory_order_relaxed);
}

uint64_t MappingsHeld() {
  return mappings_held.load(std::memory_order_relaxed);
}

void AllowFileMapping(bool allowed) {
  mapping_allowed.store(allowed, std::memory_order_relaxed);
}

bool FileMappingAllowed() {
  return mapping_allowed.load(std::memory_order_relaxed);
}

uint64_t GuardedFaults() {
  return guarded_faults.load(std::memory_order_relaxed);
}

#ifdef BTRCHECK_HAVE_MMAP

std::unique_ptr<MappedFile> MappedFile::Map(int fd, uint64_t length) {
  if (!FileMappingAllowed() || length == 0 || length > SIZE_MAX) return nullptr;
  // Only what the file holds now: a page past its end would fault at once.
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return nullptr;
  if (static_cast<uint64_t>(st.st_size) < length) length = static_cast<uint64_t>(st.st_size);
  if (!InstallHandler()) return nullptr;
  void* base = mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) return nullptr;
  mappings_made.fetch_add(1, std::memory_order_relaxed);
  mappings_held.fetch_add(1, std::memory_order_relaxed);
  return std::unique_ptr<MappedFile>(new MappedFile(static_cast<const uint8_t*>(base), length));
}

std::shared_ptr<const MappedFile> MappedFile::Shared(int fd, uint64_t length) {
  if (!FileMappingAllowed()) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0) return nullptr;
  // Held while a mapping is made, so that two readers asking at once do not both make one.
  std::lock_guard lock(shared_mutex);
  std::erase_if(shared_entries, [](const SharedEntry& e) { return e.mapping.expired(); });
  for (const SharedEntry& e : shared_entries) {
    if (e.device != st.st_dev || e.inode != st.st_ino || e.length != length) continue;
    if (auto mapping = e.mapping.lock()) return mapping;
  }
  std::shared_ptr<const MappedFile> mapping = Map(fd, length);
  if (mapping) shared_entries.push_back({st.st_dev, st.st_ino, length, mapping});
  return mapping;
}

MappedFile::~MappedFile() {
  auto* base = const_cast<uint8_t*>(base_);
  const unsigned threads = undo_threads.load(std::memory_order_relaxed);
  if (threads > 1 && length_ >= kSlicedUndoBytes) DropPagesInSlices(base, length_, threads);
  munmap(base, static_cast<std::size_t>(length_));
  mappings_held.fetch_sub(1, std::memory_order_relaxed);
}

bool MappedFile::CopyOut(uint64_t offset, std::size_t n, void* out) const {
  if (offset > length_ || n > length_ - offset) return false;
  if (n == 0) return true;
  return GuardedCopy(out, base_ + offset, n, nullptr, nullptr, 0);
}

bool MappedFile::CopyOut(uint64_t offset, std::size_t n, void* out, uint64_t offset2,
                         std::size_t n2, void* out2) const {
  if (offset > length_ || n > length_ - offset || offset2 > length_ || n2 > length_ - offset2)
    return false;
  if (n == 0) return CopyOut(offset2, n2, out2);
  return GuardedCopy(out, base_ + offset, n, out2, base_ + offset2, n2);
}

bool MappedFile::Visit(Visitor visit, void* context) const {
  return GuardedVisit(visit, context, base_, length_);
}

#else

std::unique_ptr<MappedFile> MappedFile::Map(int, uint64_t) {
  return nullptr;
}

std::shared_ptr<const MappedFile> MappedFile::Shared(int, uint64_t) {
  return nullptr;
}

MappedFile::~MappedFile() = default;

bool MappedFile::CopyOut(uint64_t, std::size_t, void*) const {
  return false;
}

bool MappedFile::CopyOut(uint64_t, std::size_t, void*, uint64_t, std::size_t, void*) const {
  return false;
}

bool MappedFile::Visit(Visitor, void*) const {
  return false;
}

#endif

}  // namespace plat
