// A data file's bytes mapped read-only into memory, and copies out of the mapping that
// survive the file being cut short underneath.
//
// Reading a mapped page the file no longer holds raises SIGBUS. Every copy out of a mapping
// runs under a guard of its thread: a SIGBUS whose address lies in the bytes being copied
// ends that copy (it reports failure), and any other SIGBUS goes to the action installed
// before ours, so that a fault elsewhere still ends the process as it would without us.
//
// Where the system offers no mapping (or refuses this one), Map returns null and the caller
// reads with pread as before.
//
// The readers of one file share one mapping of it (Shared): the passes of a file read side by
// side fault each page in once, show it once in the resident size, and undo the mapping once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace plat {

class MappedFile {
 public:
  // Maps bytes [0, length) of the open descriptor `fd` read-only and shared (the file is never
  // written through it). Null when mapping is not allowed, not offered or refused.
  static std::unique_ptr<MappedFile> Map(int fd, uint64_t length);
  // The mapping of bytes [0, length) of the file open as `fd` that all its readers share: made
  // as Map makes it by the first reader that asks, undone when the last one lets go of it. A
  // reader that saw the file at another length (it has grown or shrunk between two opens) gets
  // a mapping of its own. Null where Map would give null.
  static std::shared_ptr<const MappedFile> Shared(int fd, uint64_t length);

  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  uint64_t length() const { return length_; }

  // Copies bytes [offset, offset + n) of the mapping to `out`. False when they lie (even
  // partly) outside the mapping or when the file no longer holds them: then `out` holds
  // whatever part was copied before the fault.
  bool CopyOut(uint64_t offset, std::size_t n, void* out) const;
  // Two copies, as two CopyOut calls make them, under one guard: a page's header and one of
  // its slots cost one guard's set-up, not two. False when either fails.
  bool CopyOut(uint64_t offset, std::size_t n, void* out, uint64_t offset2, std::size_t n2,
               void* out2) const;
  // Runs `visit(context, bytes, length)` with every byte of the mapping guarded: a fault on
  // them ends the visit at once, and Visit returns false (as it does where there is no
  // mapping). For a reader that follows many small links through the file, where a guard per
  // read would cost more than the reads. `visit` reads only bytes [0, length) of `bytes`,
  // keeps nothing in its own frame that must outlive a fault (what it stored before stays),
  // and makes no system call: a fault does not unwind it.
  using Visitor = void (*)(void* context, const uint8_t* bytes, uint64_t length);
  bool Visit(Visitor visit, void* context) const;
  // Asks the processor to bring the cache line of byte `offset` (and the address translation
  // of its page) into its cache, so that a copy of it soon after does not wait for memory.
  // Faults nothing: a prefetch of a page that is not mapped in is dropped. Ignored outside the
  // mapping.
  void FetchAhead(uint64_t offset) const {
#if defined(__GNUC__) || defined(__clang__)
    if (offset < length_) __builtin_prefetch(base_ + offset);
#else
    static_cast<void>(offset);
#endif
  }
  // The same for every cache line of bytes [offset, offset + n).
  void FetchAhead(uint64_t offset, std::size_t n) const {
    const uint64_t end = offset + n;
    for (uint64_t line = offset & ~uint64_t{63}; line < end; line += 64) FetchAhead(line);
  }

 private:
  MappedFile(const uint8_t* base, uint64_t length) : base_(base), length_(length) {}

  const uint8_t* base_;
  uint64_t length_;
};

// Whether Map may map at all (true at start). Off, every reader takes the pread path: for
// tests of that path, and for a caller that wants no mapping.
void AllowFileMapping(bool allowed);
bool FileMappingAllowed();

// How many threads may share the undoing of a large mapping (1 at start: the thread that lets
// go of it alone). The kernel takes back each page mapped in one at a time, about half a
// microsecond each on a virtual machine: a mapping of a 670 MB file read all over took 80 to
// 100 ms to undo on one thread, and 20 ms in four slices dropped side by side. A run of several
// workers sets its number of workers (up to four), so that the end of a file, and a stop, do not
// wait for it.
void SetUndoThreads(unsigned threads);

// Copies made by CopyOut so far in this process that ended at a fault, for tests.
uint64_t GuardedFaults();
// Mappings made so far in this process (by Map and Shared), and those not yet undone, for tests.
uint64_t MappingsMade();
uint64_t MappingsHeld();

}  // namespace plat
