// Slots of open files: a lock, a generation and the file, in chunks that are never moved.
#include "btrfile/file_table.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "btrfile/open_file.h"

namespace btrfile {

FileTable::FileTable() = default;

FileTable::~FileTable() {
  for (std::atomic<Slot*>& chunk : chunks_) {
    Slot* slots = chunk.load(std::memory_order_acquire);
    if (slots == nullptr) continue;
    for (uint32_t i = 0; i < kChunkSlots; ++i) delete slots[i].file;
    delete[] slots;
  }
}

void FileTable::SlotLock::LockContended() {
  // A call mostly holds the lock for microseconds, so looking again after a few tens of them
  // costs the waiter little and the holder nothing; a long call (the first read by a key may
  // build its order) is waited for in sleeps that grow to a millisecond.
  std::chrono::microseconds sleep{20};
  constexpr std::chrono::microseconds kLongest{1000};
  for (;;) {
    uint32_t expected = kFree;
    if (state_.load(std::memory_order_relaxed) == kFree &&
        state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire))
      return;
    std::this_thread::sleep_for(sleep);
    sleep = std::min(sleep * 2, kLongest);
  }
}

bool FileTable::Add(std::unique_ptr<OpenFile>& file, Handle& handle) {
  uint32_t index = 0;
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      index = free_.back();
      free_.pop_back();
    } else {
      if (used_ == kChunkSlots * kChunks) return false;
      index = used_++;
      std::atomic<Slot*>& chunk = chunks_[index / kChunkSlots];
      if (chunk.load(std::memory_order_relaxed) == nullptr)
        chunk.store(new Slot[kChunkSlots], std::memory_order_release);
    }
  }
  Slot& slot = *Find(index);
  std::lock_guard lock(slot.mutex);
  slot.file = file.release();
  handle = {index, ++slot.generation};
  open_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool FileTable::Remove(Handle handle) {
  if ((handle.generation & 1) == 0) return false;
  Slot* slot = Find(handle.index);
  if (slot == nullptr) return false;
  std::unique_ptr<OpenFile> file;
  {
    std::lock_guard lock(slot->mutex);
    if (slot->generation != handle.generation) return false;
    ++slot->generation;
    file.reset(std::exchange(slot->file, nullptr));
  }
  open_.fetch_sub(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(mutex_);
    free_.push_back(handle.index);
  }
  return true;  // `file` closes here, outside the slot's lock
}

}  // namespace btrfile
