// A run with several workers (--jobs): the listed files checked side by side, each by a
// worker with a reader of its own, and with every key in turn the passes of one file side by
// side too. Whatever a worker tells the front end while it checks a file is kept with that
// file and handed on in list order, file after file, pass after pass, by the run's own worker
// (the one the front end created), so that the front end sees the calls of a run with one
// worker: the same protocol, error list, counters, failure flags and reports.
//
// The calls of the file (or pass) that is handed on next go on as they come; those of files
// and passes further on are kept, up to kHeldBytes in all, beyond which their workers wait.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "btrfile/index_range.h"
#include "engine/run_view.h"

namespace engine {

class MyThread;
struct JobState;
class ParallelRun;

// The run's error counts (read, logical, structure), as a piece of output or a call carries
// them: counted from the start of its piece.
struct ErrorCounts {
  uint64_t read = 0, logical = 0, structure = 0;

  static ErrorCounts Of(const JobState& job);
  void Into(JobState& job) const;
  ErrorCounts operator+(const ErrorCounts& o) const {
    return {read + o.read, logical + o.logical, structure + o.structure};
  }
  ErrorCounts operator-(const ErrorCounts& o) const {
    return {read - o.read, logical - o.logical, structure - o.structure};
  }
};

// One call of a RunView, kept to be made later. Counts are those of the calling worker's
// current piece of output, from its start.
struct KeptCall {
  enum class Kind : uint8_t {
    kProtocol,
    kError,
    kFilesText,
    kSizeText,
    kReadErrorsText,  // the text is made again from the run's count when the call is made
    kLogicalErrorsText,
    kGaugeVisible,
    kGaugeProgress,
    kGaugeMax,
    kRunning,
    kRestoreHeight,
    kRunFailed,
    kFileChecked,
  };
  Kind kind = Kind::kProtocol;
  Gauge gauge = Gauge::kFile;
  int32_t value = 0;
  ErrorCounts errors;
  bool inherited = false;  // a gauge value left by the piece before (MyThread::Inherited)
  std::string text;
  std::shared_ptr<const FileReport> report;

  std::size_t Bytes() const;
};

// A piece of one file's output that one worker writes: the file's lines up to its passes, one
// pass, or the rest of the file.
struct OutputPiece {
  std::vector<KeptCall> calls;  // not yet handed on
  bool closed = false;          // its worker has written all of it
  bool discarded = false;       // a pass that a run with one worker would not have made
  bool pass = false;
  std::size_t bytes = 0;  // of `calls`
  ErrorCounts errors;     // counted in it, set when it closes
  // The gauge fields its worker left, and which of them it set at all.
  int32_t file_done = 0, file_records = 0, all_done = 0;
  bool file_done_set = false, file_records_set = false, all_done_set = false;
};

// A pass by key read in pieces side by side (pass_pieces.cc): each piece is a range of the
// key's index read by a worker with a reader of its own, telling nobody; the worker of the
// pass then tells of the pieces' records in order, as one walk would have.
struct PieceGroup;

// A key field that failed its check in a piece: the record (from 0 in the piece), the field
// (of the pass worker's checked fields) and the finding's text.
struct PieceFinding {
  int64_t record = 0;
  uint16_t field = 0;
  std::string text;
};

struct PieceResult {
  bool opened = false;       // the piece's reader opened the file
  bool failed = false;       // a read raised: the walk in one go finds what
  bool stopped = false;      // a stop (or the pass no longer needing it) ended it
  bool full = false;         // its findings took the room they have, and it ended there
  bool facts_known = false;  // `facts` holds what the walk met
  int64_t records = 0;
  std::vector<PieceFinding> findings;
  std::size_t finding_bytes = 0;
  btrfile::IndexPieceFacts facts;
};

struct PieceTask {
  PieceGroup* group = nullptr;
  const btrfile::IndexPlace* after = nullptr;  // begins after it (null: at the walk's start)
  const btrfile::IndexPlace* last = nullptr;   // ends with it (null: at the walk's end)
  bool claimed = false;
  bool done = false;
  PieceResult result;
};

struct PieceGroup {
  MyThread* owner = nullptr;  // the worker of the pass
  int key = 0;
  std::vector<btrfile::IndexPlace> places;
  std::vector<PieceTask> tasks;  // in the walk's order
  std::size_t finding_room = 0;  // bytes of findings a piece may hold
  std::atomic<bool> cancel{false};
};

// The front end of a worker of the pool: keeps every call in the piece the worker writes.
class KeepingView final : public RunView {
 public:
  KeepingView(ParallelRun& run, const JobState& job) : run_(run), job_(job) {}
  void SetWorker(MyThread* worker) { worker_ = worker; }

  // From now on the calls go into `piece`; the counts start from the worker's counts now.
  void Begin(OutputPiece* piece);
  // The piece is written; `threw` says that its pass ended with an error that no pass
  // handles, so that the passes after it are not shown.
  void Close(bool threw);
  OutputPiece* Current() const { return piece_; }

  void AppendProtocol(std::string_view line) override { Keep(KeptCall::Kind::kProtocol, line); }
  void AppendError(std::string_view line) override { Keep(KeptCall::Kind::kError, line); }
  void ClearProtocol() override {}
  void ClearErrors() override {}
  void SetFilesText(std::string_view text) override { Keep(KeptCall::Kind::kFilesText, text); }
  void SetSizeText(std::string_view text) override { Keep(KeptCall::Kind::kSizeText, text); }
  void SetReadErrorsText(std::string_view) override { Keep(KeptCall::Kind::kReadErrorsText); }
  void SetLogicalErrorsText(std::string_view) override { Keep(KeptCall::Kind::kLogicalErrorsText); }
  void SetGaugeVisible(Gauge gauge, bool visible) override {
    Keep(KeptCall::Kind::kGaugeVisible, {}, gauge, visible ? 1 : 0);
  }
  void SetGaugeProgress(Gauge gauge, int32_t position) override;
  void SetGaugeMaxValue(Gauge gauge, int32_t maximum) override;
  void SetRunning(bool running) override {
    Keep(KeptCall::Kind::kRunning, {}, Gauge::kFile, running ? 1 : 0);
  }
  void RestoreHeight() override { Keep(KeptCall::Kind::kRestoreHeight); }
  void RunFailed(std::string_view reason) override { Keep(KeptCall::Kind::kRunFailed, reason); }
  void FileChecked(const FileReport& report) override;

 private:
  void Keep(KeptCall::Kind kind, std::string_view text = {}, Gauge gauge = Gauge::kFile,
            int32_t value = 0, bool inherited = false);
  void Add(KeptCall call);
  void Flush();

  ParallelRun& run_;
  const JobState& job_;
  MyThread* worker_ = nullptr;
  OutputPiece* piece_ = nullptr;
  ErrorCounts errors_from_;
  // Calls not yet given to the piece: handed over in batches unless the piece is the one being
  // handed on, so that the workers ahead do not meet at the run's lock for every line.
  std::vector<KeptCall> batch_;
  std::size_t batch_bytes_ = 0;
};

class ParallelRun {
 public:
  // Held calls of the files and passes that wait for earlier ones, in all.
  static constexpr std::size_t kHeldBytes = std::size_t{16} << 20;
  // Calls of the piece being handed on that its worker may be ahead of the front end by.
  static constexpr std::size_t kHandedOnBytes = std::size_t{1} << 20;
  // Findings the pieces of one pass may hold, in all, before they are told.
  static constexpr std::size_t kPieceFindingBytes = std::size_t{1} << 20;

  // `owner` is the run's worker; it hands everything on. `jobs` workers check the files.
  ParallelRun(MyThread& owner, unsigned jobs);
  ~ParallelRun();  // stops and releases the workers
  ParallelRun(const ParallelRun&) = delete;
  ParallelRun& operator=(const ParallelRun&) = delete;

  // On the owner's thread: checks the list, handing every call on to the front end in list
  // order, and returns when the files are done or, after a stop, the file that was being
  // handed on is. Throws what escaped a worker, once the files before its file are handed on.
  void Run();

  // After Run, when a stop request ended it: the entry (from 0) of the first file that was not
  // finished then, and whether it had been begun; nothing when every file was.
  struct StopPoint {
    std::size_t entry = 0;
    bool started = false;
  };
  std::optional<StopPoint> StoppedAt() const;

  unsigned jobs() const { return jobs_; }

  // On a pool worker's thread: takes files and passes until there is nothing left to do.
  void Serve(MyThread& worker);

  // On the worker checking a file in every order, before its first pass: offers the file's
  // other passes to the idle workers. Returns null when there is nothing to offer.
  struct PassGroup;
  PassGroup* OfferPasses(MyThread& worker);
  // After the first pass: runs the passes nobody took, waits for the others, and goes on
  // with the rest of the file. False when a pass ended with a read error. Throws when a pass
  // met an error that no pass handles: the file check's own handler takes it then.
  bool FinishPasses(PassGroup& group, MyThread& worker);
  // The first pass threw: none of the others is shown.
  void AbandonPasses(PassGroup& group);

  // On the worker reading a pass by key: its pieces (between `places`, in index order) offered
  // to the idle workers.
  PieceGroup* OfferPieces(MyThread& worker, int key, std::vector<btrfile::IndexPlace> places);
  // The result of piece `index` of `group`, read by `worker` itself unless another worker took
  // it; waits for that worker meanwhile, reading the pieces after it nobody took.
  PieceResult& AwaitPiece(PieceGroup& group, std::size_t index, MyThread& worker);
  // The pass needs none of the pieces any more: those not begun are not, the others end at
  // their next record. Returns once no worker reads any; `group` is gone then.
  void ReleasePieces(PieceGroup& group);

  // Called by KeepingView.
  bool IsHandedOnNow(const OutputPiece* piece) const;
  void Put(OutputPiece* piece, std::vector<KeptCall>& calls, std::size_t bytes);
  void Close(OutputPiece* piece, bool threw, const ErrorCounts& errors);

 private:
  struct Block;
  struct PassTask;
  struct Helper;
  struct Task {
    std::size_t entry = 0;  // a file, unless `pass` or `piece`
    PassTask* pass = nullptr;
    PieceTask* piece = nullptr;
  };

  void CheckFile(Helper& helper, std::size_t entry);
  void RunPassElsewhere(Helper& helper, PassTask& task);
  void RunPassHere(MyThread& worker, PassTask& task);
  bool NextTask(Task& task);
  void Stop();  // under mutex_
  void HandOn(std::size_t entry, ErrorCounts& errors);
  void ApplyCalls(const std::vector<KeptCall>& calls, const ErrorCounts& errors);
  void ShowProgress();  // the parallel progress, when it changed
  // Waits for `ready` under `lock`, looking at the owner's stop request meanwhile.
  template <class Ready>
  void WaitForOutput(std::unique_lock<std::mutex>& lock, const Ready& ready);

  MyThread& owner_;
  JobState& job_;
  const unsigned jobs_;
  std::vector<int64_t> sizes_before_;  // of the entries before each one

  std::mutex mutex_;
  std::condition_variable output_;  // the owner: something it waits for was written
  std::condition_variable room_;    // workers ahead: room was made, or the piece is handed on
  std::condition_variable work_;    // pool workers: a task was offered, or the run ended
  std::condition_variable passes_;  // a worker waiting for its file's passes
  bool owner_waits_ = false;
  int room_waiters_ = 0;
  bool stopped_ = false;
  bool stop_requested_ = false;         // by the owner's stop request, not by the run's end
  std::size_t stop_entry_ = SIZE_MAX;   // after a stop: the last entry handed on
  std::size_t next_entry_ = 0;          // the next file to hand out
  std::size_t fatal_entry_ = SIZE_MAX;  // the first file whose worker failed
  std::size_t handing_on_ = 0;          // the entry whose calls are handed on now
  std::atomic<const OutputPiece*> handed_on_piece_{nullptr};
  std::size_t held_bytes_ = 0;
  uint32_t files_in_work_ = 0;
  uint64_t bytes_checked_ = 0;  // sizes of the files done
  // The gauge fields of the last piece handed on that set them (MyThread::Inherited).
  int32_t file_done_ = 0, file_records_ = 0, all_done_ = 0;
  uint64_t shown_bytes_ = UINT64_MAX;
  uint32_t shown_in_work_ = UINT32_MAX;
  std::vector<std::unique_ptr<Block>> blocks_;
  std::deque<PassTask*> offered_;
  std::vector<std::unique_ptr<PassGroup>> groups_;
  std::vector<std::unique_ptr<Helper>> helpers_;
  std::condition_variable pieces_;  // a piece was read
  std::vector<std::unique_ptr<PieceGroup>> piece_groups_;
};

}  // namespace engine
