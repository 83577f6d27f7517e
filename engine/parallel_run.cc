// ParallelRun: the pool of workers, the pieces of output they write, and the owner handing
// them on in list order.
#include "engine/parallel_run.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "engine/job_state.h"
#include "engine/my_thread.h"
#include "engine/progress.h"
#include "platform/dir_search.h"
#include "platform/direct_handover.h"

namespace engine {
namespace {

// Calls a worker ahead keeps to itself before it gives them to its piece.
constexpr std::size_t kBatchBytes = std::size_t{64} << 10;
// How late the owner sees a stop request while it waits for output.
constexpr std::chrono::milliseconds kStopLook{10};
constexpr int32_t kOpenModeReadOnly = -2;

}  // namespace

ErrorCounts ErrorCounts::Of(const JobState& job) {
  return {job.ReadErrors, job.LogicalErrors, job.StructureErrors};
}

void ErrorCounts::Into(JobState& job) const {
  job.ReadErrors = read;
  job.LogicalErrors = logical;
  job.StructureErrors = structure;
}

std::size_t KeptCall::Bytes() const {
  // The report's own size is not known without walking it; its lists dominate it.
  std::size_t bytes = sizeof(KeptCall) + text.capacity();
  if (report) {
    bytes += sizeof(FileReport) + report->path.size() + report->os_path.size();
    bytes += report->passes.size() * sizeof(PassReport);
    for (const LogicalErrorReport& e : report->logical_errors)
      bytes += sizeof e + e.text.size() + e.field_type.size();
    for (const StructureFindingReport& f : report->structure_findings)
      bytes += sizeof f + f.text.size();
  }
  return bytes;
}

// --- KeepingView ---

void KeepingView::Begin(OutputPiece* piece) {
  piece_ = piece;
  worker_->inherited_ = {true, true, true};
  errors_from_ = ErrorCounts::Of(job_);
}

void KeepingView::Close(bool threw) {
  Flush();
  piece_->file_done = GaugeValue(worker_->FileDone);
  piece_->file_records = GaugeValue(worker_->FileRecords);
  piece_->all_done = worker_->AllDone;
  piece_->file_done_set = !worker_->inherited_.file_done;
  piece_->file_records_set = !worker_->inherited_.file_records;
  piece_->all_done_set = !worker_->inherited_.all_done;
  run_.Close(piece_, threw, ErrorCounts::Of(job_) - errors_from_);
  piece_ = nullptr;
}

void KeepingView::FileChecked(const FileReport& report) {
  KeptCall call;
  call.kind = KeptCall::Kind::kFileChecked;
  call.report = std::make_shared<const FileReport>(report);
  Add(std::move(call));
}

void KeepingView::SetGaugeProgress(Gauge gauge, int32_t position) {
  const bool inherited =
      gauge == Gauge::kFile ? worker_->inherited_.file_done : worker_->inherited_.all_done;
  Keep(KeptCall::Kind::kGaugeProgress, {}, gauge, position, inherited);
}

void KeepingView::SetGaugeMaxValue(Gauge gauge, int32_t maximum) {
  Keep(KeptCall::Kind::kGaugeMax, {}, gauge, maximum,
       gauge == Gauge::kFile && worker_->inherited_.file_records);
}

void KeepingView::Keep(KeptCall::Kind kind, std::string_view text, Gauge gauge, int32_t value,
                       bool inherited) {
  KeptCall call;
  call.kind = kind;
  call.text = text;
  call.gauge = gauge;
  call.value = value;
  call.inherited = inherited;
  Add(std::move(call));
}

void KeepingView::Add(KeptCall call) {
  call.errors = ErrorCounts::Of(job_) - errors_from_;
  batch_bytes_ += call.Bytes();
  batch_.push_back(std::move(call));
  if (batch_bytes_ >= kBatchBytes || run_.IsHandedOnNow(piece_)) Flush();
}

void KeepingView::Flush() {
  if (batch_.empty()) return;
  run_.Put(piece_, batch_, batch_bytes_);
  batch_.clear();
  batch_bytes_ = 0;
}

// --- the pool ---

struct ParallelRun::Block {
  std::vector<std::unique_ptr<OutputPiece>> pieces;
  bool started = false;
  bool complete = false;
  bool failed = false;
  std::exception_ptr fatal;  // what escaped the worker checking it
};

struct ParallelRun::PassTask {
  Block* block = nullptr;
  OutputPiece* piece = nullptr;
  MyThread* owner = nullptr;  // the worker checking the file
  uint16_t pass_no = 0;
  bool claimed = false;
  bool owner_only = false;  // another worker could not open the file: the owner reads it
  bool done = false;
  bool ok = true;
  bool threw = false;
  std::vector<PassReport> reports;  // what the pass added to its worker's report
};

struct ParallelRun::PassGroup {
  std::vector<PassTask> tasks;
  OutputPiece* rest = nullptr;  // the file's output after its passes
};

struct ParallelRun::Helper {
  Helper(ParallelRun& run, const JobState& job_of_run)
      : job(std::make_unique<JobState>(job_of_run)), view(run, *job) {}
  std::unique_ptr<JobState> job;  // the sizes of the run's list, the counts of its own work
  plat::DirectHandover handover;  // its calls go straight into `view`
  KeepingView view;
  std::unique_ptr<MyThread> thread;
};

ParallelRun::ParallelRun(MyThread& owner, unsigned jobs)
    : owner_(owner), job_(owner.job_), jobs_(jobs) {
  sizes_before_.resize(job_.FileCount);
  int64_t sum = 0;
  for (std::size_t i = 0; i < job_.FileCount; ++i) {
    sizes_before_[i] = sum;
    sum += job_.FileSizes[i];
  }
  blocks_.resize(job_.FileCount);
  for (auto& block : blocks_) block = std::make_unique<Block>();
  for (unsigned i = 0; i < jobs_; ++i) {
    auto helper = std::make_unique<Helper>(*this, job_);
    helper->job->ReadErrors = helper->job->LogicalErrors = 0;
    helpers_.push_back(std::move(helper));
  }
  // The workers start at once and look for their tasks under the lock.
  std::lock_guard lock(mutex_);
  for (auto& helper : helpers_) {
    helper->thread = std::make_unique<MyThread>(RunSetup{owner.settings_, *helper->job, owner.path_,
                                                         helper->view, helper->handover,
                                                         owner.regional_, 1, this});
    helper->view.SetWorker(helper->thread.get());
  }
}

ParallelRun::~ParallelRun() {
  {
    std::lock_guard lock(mutex_);
    Stop();
  }
  for (auto& helper : helpers_) helper->thread.reset();  // waits for its body
}

void ParallelRun::Stop() {
  if (!stopped_) {
    stopped_ = true;
    std::size_t first_unfinished = handing_on_;
    while (first_unfinished < blocks_.size() && blocks_[first_unfinished]->complete)
      ++first_unfinished;
    stop_entry_ = first_unfinished;
  }
  for (auto& helper : helpers_)
    if (helper->thread) helper->thread->Terminate();
  work_.notify_all();
  room_.notify_all();
  passes_.notify_all();
}

bool ParallelRun::IsHandedOnNow(const OutputPiece* piece) const {
  return piece == handed_on_piece_.load(std::memory_order_relaxed);
}

void ParallelRun::Put(OutputPiece* piece, std::vector<KeptCall>& calls, std::size_t bytes) {
  std::unique_lock lock(mutex_);
  // A piece that waits for earlier ones waits for room in the bound. The one handed on is
  // emptied as it is written, and waits only for that: it may not be written as fast as its
  // worker makes it (a terminal, a slow disk), but the room taken by the others is no concern
  // of it, so the run always goes on.
  const auto full = [&] {
    return piece == handed_on_piece_.load() ? piece->bytes > kHandedOnBytes
                                            : held_bytes_ + bytes > kHeldBytes;
  };
  while (full() && !stopped_ && !piece->discarded) {
    ++room_waiters_;
    room_.wait(lock);
    --room_waiters_;
  }
  if (piece->discarded) return;
  held_bytes_ += bytes;
  piece->bytes += bytes;
  for (KeptCall& call : calls) piece->calls.push_back(std::move(call));
  if (owner_waits_ && piece == handed_on_piece_.load()) output_.notify_one();
}

void ParallelRun::Close(OutputPiece* piece, bool threw, const ErrorCounts& errors) {
  std::lock_guard lock(mutex_);
  piece->errors = errors;
  piece->closed = true;
  if (threw) {
    // A run with one worker would have made none of the passes after this one.
    for (auto& block : blocks_) {
      bool after = false;
      for (auto& p : block->pieces) {
        if (after && p->pass) p->discarded = true;
        if (p.get() == piece) after = true;
      }
      if (after) break;
    }
  }
  if (owner_waits_) output_.notify_one();
}

bool ParallelRun::NextTask(Task& task) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopped_) return false;
    for (PassTask* pass : offered_) {
      if (!pass->claimed && !pass->owner_only) {
        pass->claimed = true;
        task = Task{0, pass};
        std::erase(offered_, pass);
        return true;
      }
    }
    if (next_entry_ < blocks_.size() && next_entry_ < fatal_entry_) {
      task = Task{next_entry_++, nullptr};
      blocks_[task.entry]->started = true;
      blocks_[task.entry]->pieces.push_back(std::make_unique<OutputPiece>());
      ++files_in_work_;
      if (owner_waits_) output_.notify_one();
      return true;
    }
    if (files_in_work_ == 0) return false;
    work_.wait(lock);  // passes may still be offered
  }
}

void ParallelRun::Serve(MyThread& worker) {
  Helper* helper = nullptr;
  {
    std::lock_guard lock(mutex_);  // held while the workers are made
    for (auto& h : helpers_)
      if (h->thread.get() == &worker) helper = h.get();
  }
  Task task;
  while (NextTask(task)) {
    if (task.pass != nullptr)
      RunPassElsewhere(*helper, *task.pass);
    else
      CheckFile(*helper, task.entry);
  }
  std::lock_guard lock(mutex_);
  work_.notify_all();
}

void ParallelRun::CheckFile(Helper& helper, std::size_t entry) {
  Block& block = *blocks_[entry];
  MyThread& worker = *helper.thread;
  JobState& job = *helper.job;
  job.ReadErrors = job.LogicalErrors = 0;
  {
    std::lock_guard lock(mutex_);
    helper.view.Begin(block.pieces.front().get());
  }
  bool failed = true;
  std::exception_ptr fatal;
  try {
    worker.shown_ = {};  // every report of the file is handed on; the owner holds the view
    worker.FileNo = static_cast<uint32_t>(entry + 1);
    worker.SizeDone = sizes_before_[entry];
    worker.CheckEntry(entry);
    failed = job.FileFailed[entry];
  } catch (...) {
    fatal = std::current_exception();
  }
  if (helper.view.Current() != nullptr) helper.view.Close(false);
  std::lock_guard lock(mutex_);
  block.failed = failed;
  block.fatal = fatal;
  block.complete = true;
  --files_in_work_;
  bytes_checked_ += static_cast<uint64_t>(job_.FileSizes[entry]);
  // The files before it are still checked and handed on, as one worker would have; none after
  // it is begun.
  if (fatal) fatal_entry_ = std::min(fatal_entry_, entry);
  if (owner_waits_) output_.notify_one();
  work_.notify_all();
}

ParallelRun::PassGroup* ParallelRun::OfferPasses(MyThread& worker) {
  auto group = std::make_unique<PassGroup>();
  const uint16_t indexes = worker.Indexes;
  for (uint16_t key = 1; key < indexes; ++key) group->tasks.push_back(PassTask{});
  group->tasks.push_back(PassTask{});
  auto& view = static_cast<KeepingView&>(worker.view_);
  std::lock_guard lock(mutex_);
  Block* block = nullptr;
  for (auto& b : blocks_)
    for (auto& p : b->pieces)
      if (p.get() == view.Current()) block = b.get();
  // Keys 1 to Indexes - 1, then the physical pass, numbered Indexes.
  uint16_t pass_no = 1;
  for (PassTask& task : group->tasks) {
    block->pieces.push_back(std::make_unique<OutputPiece>());
    task.block = block;
    task.piece = block->pieces.back().get();
    task.piece->pass = true;
    task.owner = &worker;
    task.pass_no = pass_no < indexes ? pass_no : indexes;
    ++pass_no;
  }
  block->pieces.push_back(std::make_unique<OutputPiece>());
  group->rest = block->pieces.back().get();
  for (PassTask& task : group->tasks) offered_.push_back(&task);
  groups_.push_back(std::move(group));
  work_.notify_all();
  return groups_.back().get();
}

void ParallelRun::AbandonPasses(PassGroup& group) {
  std::lock_guard lock(mutex_);
  for (PassTask& task : group.tasks) {
    task.piece->discarded = true;
    if (!task.claimed) {
      task.claimed = task.done = true;
      task.piece->closed = true;
      std::erase(offered_, &task);
    }
  }
  // The rest of the file goes on in the piece of the first pass.
  group.rest->closed = true;
}

void ParallelRun::RunPassHere(MyThread& worker, PassTask& task) {
  auto& view = static_cast<KeepingView&>(worker.view_);
  {
    std::lock_guard lock(mutex_);
    view.Begin(task.piece);
  }
  // The pass's report is the file's; it joins the file's report in the order of the passes.
  const std::size_t reported = worker.Report.passes.size();
  try {
    task.ok = worker.ReadLaterPass(task.pass_no);
  } catch (...) {
    task.threw = true;
  }
  const auto first = worker.Report.passes.begin() + static_cast<std::ptrdiff_t>(reported);
  task.reports.assign(first, worker.Report.passes.end());
  worker.Report.passes.erase(first, worker.Report.passes.end());
  view.Close(task.threw);
}

void ParallelRun::RunPassElsewhere(Helper& helper, PassTask& task) {
  MyThread& worker = *helper.thread;
  MyThread& owner = *task.owner;
  btr::TMyBTI& reader = *worker.BTI;
  reader.FileName = owner.BTI->FileName;
  reader.Owner = owner.BTI->Owner;
  reader.OpenMode = kOpenModeReadOnly;
  reader.StatBuffer.fill(0);
  bool opened = false;
  try {
    reader.Open();
    opened = reader.Opened;
  } catch (...) {
    opened = false;
  }
  if (!opened) {
    // The file could be opened once but not again (gone from its directory since): the owner
    // reads this pass with its own reader, as a run with one worker does.
    std::lock_guard lock(mutex_);
    task.claimed = false;
    task.owner_only = true;
    passes_.notify_all();
    return;
  }
  helper.job->ReadErrors = helper.job->LogicalErrors = 0;
  worker.shown_ = {};
  worker.Indexes = owner.Indexes;
  worker.FileNo = owner.FileNo;
  worker.SizeDone = owner.SizeDone;
  worker.CheckRecords = false;
  RunPassHere(worker, task);
  try {
    reader.Close();
  } catch (...) {
    reader.Opened = false;  // the owner's close reports the file's close
  }
  std::lock_guard lock(mutex_);
  task.done = true;
  passes_.notify_all();
}

bool ParallelRun::FinishPasses(PassGroup& group, MyThread& worker) {
  auto& view = static_cast<KeepingView&>(worker.view_);
  view.Close(false);  // the file's lines up to the end of its first pass
  bool threw = false;
  for (;;) {
    PassTask* mine = nullptr;
    bool all_done = true;
    {
      std::unique_lock lock(mutex_);
      for (PassTask& task : group.tasks) {
        if (!task.claimed) {
          mine = &task;
          task.claimed = true;
          std::erase(offered_, &task);
          break;
        }
        if (!task.done) all_done = false;
      }
      if (mine == nullptr) {
        if (all_done) break;
        passes_.wait(lock);
        continue;
      }
    }
    // After a pass that threw the others are not shown; they need not be read either.
    if (!threw && !mine->piece->discarded) {
      RunPassHere(worker, *mine);
    } else {
      std::lock_guard lock(mutex_);
      mine->piece->discarded = true;
      mine->piece->closed = true;
    }
    std::lock_guard lock(mutex_);
    mine->done = true;
    threw = threw || mine->threw;
  }
  {
    std::lock_guard lock(mutex_);
    view.Begin(group.rest);
  }
  bool ok = true;
  for (const PassTask& task : group.tasks) {
    worker.Report.passes.insert(worker.Report.passes.end(), task.reports.begin(),
                                task.reports.end());
    if (task.threw) throw std::runtime_error("a pass failed outside its reads");
    ok = ok && task.ok;
  }
  return ok;
}

// --- handing on ---

template <class Ready>
void ParallelRun::WaitForOutput(std::unique_lock<std::mutex>& lock, const Ready& ready) {
  for (;;) {
    // Looked at after every wait too: a stop that comes while the owner waits would otherwise
    // be seen only at the next call a worker hands on (with a pass at its next percent).
    if (owner_.Terminated() && !stopped_) {
      Stop();
      stop_requested_ = true;
    }
    if (ready()) return;
    owner_waits_ = true;
    output_.wait_for(lock, kStopLook);
    owner_waits_ = false;
    if (!ready()) {
      lock.unlock();
      ShowProgress();
      lock.lock();
    }
  }
}

void ParallelRun::ShowProgress() {
  uint64_t bytes = 0;
  uint32_t in_work = 0;
  {
    std::lock_guard lock(mutex_);
    bytes = bytes_checked_;
    in_work = files_in_work_;
  }
  if (bytes == shown_bytes_ && in_work == shown_in_work_) return;
  shown_bytes_ = bytes;
  shown_in_work_ = in_work;
  owner_.Synchronize([&] { owner_.view_.SetParallelProgress(bytes, job_.TotalSize, in_work); });
}

void ParallelRun::ApplyCalls(const std::vector<KeptCall>& calls, const ErrorCounts& errors) {
  if (calls.empty()) return;
  owner_.Synchronize([&] {
    RunView& view = owner_.view_;
    for (const KeptCall& call : calls) {
      (errors + call.errors).Into(job_);
      using Kind = KeptCall::Kind;
      switch (call.kind) {
        case Kind::kProtocol:
          view.AppendProtocol(call.text);
          break;
        case Kind::kError:
          view.AppendError(call.text);
          break;
        case Kind::kFilesText:
          view.SetFilesText(call.text);
          break;
        case Kind::kSizeText:
          view.SetSizeText(call.text);
          break;
        case Kind::kReadErrorsText:
          view.SetReadErrorsText(
              owner_.read_errors_text_.For(MyThread::ReadErrorsLabel(), job_.ReadErrors));
          break;
        case Kind::kLogicalErrorsText:
          view.SetLogicalErrorsText(
              owner_.logical_errors_text_.For(MyThread::LogicalErrorsLabel(), job_.LogicalErrors));
          break;
        case Kind::kGaugeVisible:
          view.SetGaugeVisible(call.gauge, call.value != 0);
          break;
        case Kind::kGaugeProgress:
          view.SetGaugeProgress(call.gauge, !call.inherited              ? call.value
                                            : call.gauge == Gauge::kFile ? file_done_
                                                                         : all_done_);
          break;
        case Kind::kGaugeMax:
          view.SetGaugeMaxValue(call.gauge, call.inherited ? file_records_ : call.value);
          break;
        case Kind::kRunning:
          view.SetRunning(call.value != 0);
          break;
        case Kind::kRestoreHeight:
          view.RestoreHeight();
          break;
        case Kind::kRunFailed:
          view.RunFailed(call.text);
          break;
        case Kind::kFileChecked:
          view.FileChecked(*call.report);
          break;
      }
    }
  });
}

void ParallelRun::HandOn(std::size_t entry, ErrorCounts& errors) {
  Block& block = *blocks_[entry];
  // The owner's reader names the file, as the worker's does in a run with one worker: an
  // error line of the summary shows the last file's path.
  owner_.BTI->FileName = owner_.path_;
  owner_.BTI->FileName += plat::kPathDelimiter;
  owner_.BTI->FileName += job_.FileNames[entry];
  for (std::size_t i = 0;; ++i) {
    OutputPiece* piece = nullptr;
    {
      std::unique_lock lock(mutex_);
      WaitForOutput(lock, [&] { return block.pieces.size() > i || block.complete; });
      if (block.pieces.size() <= i) break;
      piece = block.pieces[i].get();
      handed_on_piece_.store(piece, std::memory_order_relaxed);
      if (room_waiters_ > 0) room_.notify_all();
    }
    bool discarded = false;
    for (;;) {
      std::vector<KeptCall> calls;
      bool closed = false;
      {
        std::unique_lock lock(mutex_);
        WaitForOutput(lock,
                      [&] { return !piece->calls.empty() || piece->closed || piece->discarded; });
        calls.swap(piece->calls);
        // A pass not shown: its worker need not even end it.
        discarded = piece->discarded;
        closed = piece->closed || discarded;
        held_bytes_ -= std::min(held_bytes_, piece->bytes);
        piece->bytes = 0;
        if (room_waiters_ > 0) room_.notify_all();
      }
      if (!discarded) ApplyCalls(calls, errors);
      if (closed) break;
    }
    if (!discarded) {
      std::lock_guard lock(mutex_);
      errors = errors + piece->errors;
      if (piece->file_done_set) file_done_ = piece->file_done;
      if (piece->file_records_set) file_records_ = piece->file_records;
      if (piece->all_done_set) all_done_ = piece->all_done;
    }
    errors.Into(job_);
  }
  job_.FileFailed[entry] = block.failed;
  if (block.fatal) std::rethrow_exception(block.fatal);
}

std::optional<ParallelRun::StopPoint> ParallelRun::StoppedAt() const {
  if (!stop_requested_ || stop_entry_ >= blocks_.size()) return std::nullopt;
  return StopPoint{stop_entry_, blocks_[stop_entry_]->started};
}

void ParallelRun::Run() {
  ErrorCounts errors = ErrorCounts::Of(job_);
  for (std::size_t entry = 0; entry < blocks_.size(); ++entry) {
    {
      std::unique_lock lock(mutex_);
      handing_on_ = entry;
      WaitForOutput(lock, [&] { return blocks_[entry]->started || stopped_; });
      if (!blocks_[entry]->started || entry > stop_entry_) break;
    }
    HandOn(entry, errors);
    owner_.SizeDone += job_.FileSizes[entry];
    std::lock_guard lock(mutex_);
    if (stopped_ && entry >= stop_entry_) break;
  }
  {
    std::lock_guard lock(mutex_);
    Stop();
  }
}

}  // namespace engine
