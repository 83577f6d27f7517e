// The open files of one engine, found by the handle in a position block.
//
// Every engine call looks its file up, so a lookup takes no table-wide lock and hashes nothing:
// a handle is a slot index and the slot's generation, and a call holds the slot's own lock
// while it runs, which both serialises the calls on one file and keeps the file alive until
// the call ends. A slot is reused only under a new generation, so a stale or garbage handle
// finds nothing. Slots never move or go away while the table lives, so an index that passes
// the bounds check always names a real slot.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace btrfile {

class OpenFile;

class FileTable {
 public:
  struct Handle {
    uint32_t index = 0;
    uint32_t generation = 0;  // odd while the slot holds an open file
  };

 private:
  // A lock for one slot. An engine call takes it with one atomic exchange when no other call
  // on the file runs, and lets go of it with a plain store: a second atomic operation would be
  // a second full barrier on every record read. The rare second call on a busy file (another
  // thread's, or a close from another thread) waits in short sleeps instead of being woken.
  class SlotLock {
   public:
    void lock() {
      uint32_t expected = kFree;
      if (!state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire))
        LockContended();
    }
    void unlock() { state_.store(kFree, std::memory_order_release); }

   private:
    static constexpr uint32_t kFree = 0, kHeld = 1;
    void LockContended();
    std::atomic<uint32_t> state_{kFree};
  };

  // One cache line each: threads working on different files do not share lines.
  struct alignas(64) Slot {
    SlotLock mutex;  // held by a running call, and to open or close the slot's file
    uint32_t generation = 0;
    OpenFile* file = nullptr;  // owned
  };

 public:
  // A running call's hold on an open file: no other call on it runs and it is not closed
  // until the Ref goes. Empty when the handle named no open file.
  class Ref {
   public:
    Ref() = default;
    explicit Ref(Slot& slot) : lock_(&slot.mutex), file_(slot.file) {}
    ~Ref() {
      if (lock_ != nullptr) lock_->unlock();
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    explicit operator bool() const { return file_ != nullptr; }
    OpenFile& operator*() const { return *file_; }
    OpenFile* operator->() const { return file_; }

   private:
    SlotLock* lock_ = nullptr;
    OpenFile* file_ = nullptr;
  };

  FileTable();
  ~FileTable();  // closes the files still open; no call may be running
  FileTable(const FileTable&) = delete;
  FileTable& operator=(const FileTable&) = delete;

  // Takes `file` into a free slot. False (and `file` kept) when every slot is taken.
  bool Add(std::unique_ptr<OpenFile>& file, Handle& handle);
  // Closes the file named by `handle`, after the call running on it ends. False when the
  // handle names no open file.
  bool Remove(Handle handle);
  // The open file named by `handle`, held until the Ref goes. Inline: every call asks it.
  Ref Acquire(Handle handle) {
    if ((handle.generation & 1) == 0) return {};
    Slot* slot = Find(handle.index);
    if (slot == nullptr) return {};
    slot->mutex.lock();
    if (slot->generation != handle.generation) {
      slot->mutex.unlock();
      return {};
    }
    return Ref(*slot);
  }

  std::size_t size() const { return open_.load(std::memory_order_relaxed); }

 private:
  static constexpr uint32_t kChunkSlots = 256;
  static constexpr uint32_t kChunks = 4096;

  Slot* Find(uint32_t index) const {
    if (index >= kChunkSlots * kChunks) return nullptr;
    Slot* slots = chunks_[index / kChunkSlots].load(std::memory_order_acquire);
    return slots == nullptr ? nullptr : &slots[index % kChunkSlots];
  }

  std::atomic<Slot*> chunks_[kChunks] = {};
  std::atomic<std::size_t> open_{0};
  std::mutex mutex_;  // guards free_ and used_, and the making of chunks
  std::vector<uint32_t> free_;
  uint32_t used_ = 0;  // slots ever handed out
};

}  // namespace btrfile
