// MyThread: the worker of one check run. Checks every listed file in turn on its own thread,
// handing every protocol line and progress report to the front end and waiting for it.
//
// Created running. Destroying it releases it: the stop request is set, and the destructor
// waits for the body to end while the front end's hand-overs keep being served, so it must be
// destroyed on the front-end thread.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "btrieve/mybti.h"
#include "engine/check_settings.h"
#include "engine/field_check.h"
#include "engine/job_state.h"
#include "engine/key_fields.h"
#include "engine/run_view.h"
#include "platform/handover.h"
#include "platform/regional.h"
#include "platform/worker_thread.h"

namespace engine {

class ParallelRun;
struct PieceResult;
struct PieceTask;

// Everything a run works from; all of it belongs to the front end and outlives the worker.
struct RunSetup {
  const CheckSettings& settings;
  JobState& job;
  std::string path;  // the directory of the listed files, code page 1251, taken at the start
  RunView& view;
  plat::Handover& handover;
  const plat::RegionalFormats& regional;
  // Workers checking files at once (parallel_run.h); 1 checks them in turn, as the window does.
  unsigned jobs = 1;
  // Set for a worker of a parallel run's pool: it takes its files and passes from there.
  ParallelRun* pool = nullptr;
};

class MyThread final : public plat::WorkerThread {
 public:
  explicit MyThread(const RunSetup& setup);
  ~MyThread() override;

  // On the worker thread.
  void PostLine(std::string_view text);  // Post line: sets Line, hands AddProtocolLine over
  bool FileCheck(const std::string& path);
  // After a file's check, with a salvager in the settings: salvages it and posts its line.
  void SalvageFile(const std::string& path);
  bool ReadPass();
  bool NextRecord();
  void FindKeyFields();
  void CheckRecordFields();
  // Our addition: the structure check of the open file at `path` (CheckSettings::Deep).
  void DeepCheck(const std::string& path);
  // Before a first pass in physical order (deep_check_step.cc): the structure check of `path`
  // made, and told of the pages the pass reads, so that it need not read them again.
  void PrepareDeepCheck(const std::string& path);
  // Ends the telling and lets the prepared check go (done by DeepCheck, and when a file ends).
  void DropPreparedDeepCheck();

  // On the front-end thread, by hand-over.
  void AddProtocolLine(const std::string& text);
  void ShowProgress();
  void ShowSummary();
  // The gauges, controls and height of a run that ended, with or without its summary.
  void ShowIdle();
  // After a failure that escaped the run: the front end told and back to idle, if it can be.
  void ShowFailure(const std::exception_ptr& failure);

  // The worker's fields. Written on the worker thread; the front end reads them only inside a
  // hand-over or after the body has ended.
  std::string Line;
  int64_t FileDone = 0;     // records read in the pass so far
  int32_t AllDone = 0;      // overall progress in percent
  int64_t FileRecords = 0;  // record count taken at the start of the pass
  uint16_t Indexes = 0;
  uint32_t FileNo = 0;  // list entry being checked, from 1
  uint16_t PassNo = 0;
  int64_t SizeDone = 0;  // sizes of the entries finished in this run
  bool CheckRecords = false;
  uint16_t KeyFieldCount = 0;
  bool Backward = false;
  KeyFieldTable KeyFields;
  bool FileError = false;
  std::unique_ptr<btr::TMyBTI> BTI;  // created when the body starts, on the worker thread
  // What the check of the current file has found, as data; handed to the front end with
  // RunView::FileChecked when the file is done.
  FileReport Report;
  // Logical errors a report keeps per file; the ones beyond are only counted, so that a file
  // full of bad values does not hold the run's memory.
  static constexpr std::size_t kReportedLogicalErrors = 10000;
  // Our addition: the structure findings of the file being checked (the ones the protocol
  // shows, and how many it left out), for the file's report; cleared when a file starts.
  std::vector<StructureFindingReport> StructureFindings;
  uint64_t StructureFindingsLeftOut = 0;

 protected:
  void Execute() override;

 private:
  friend class ParallelRun;
  friend class KeepingView;

  // One list entry (from 0): its file check, its failure flag, its report and the progress
  // after it. True when a stop was asked for by the end of its check.
  bool CheckEntry(std::size_t entry);
  // The passes after the first of a file read in every order, one after another.
  void ReadOtherPasses();
  // Pass `pass_no` after the first (by that key, or physical from Indexes on), on the open file.
  bool ReadLaterPass(uint16_t pass_no);
  // A pass by key in pieces (pass_pieces.cc). How ReadInPieces left the pass: not read in
  // pieces; all its records told of; told of some and then stopped; or told of the first
  // `read` records, the rest to be read in one go.
  enum class Pieces : uint8_t { kNone, kWhole, kStopped, kRest };
  // Tells of the records of the pass that its pieces read, calling `counted` after each one.
  Pieces ReadInPieces(int64_t& read, const std::function<void()>& counted);
  // Reads piece `task` of the pass that `owner` reads in pieces, with a reader of its own.
  void ReadPiece(MyThread& owner, PieceTask& task);
  // The reader ReadPiece keeps open between the pieces of one file.
  void ClosePieceReader();
  static std::string_view ReadErrorsLabel();
  static std::string_view LogicalErrorsLabel();

  // A key field tested in every record, with what its rule reads decided when the fields were
  // found: fields that no rule tests are left out.
  struct CheckedField {
    uint16_t offset = 0;
    uint16_t length = 0;
    uint16_t bytes = 0;   // FieldBytes of the rule, more than none
    bool inside = false;  // the bytes lie inside RecBuf, whose size is fixed
    FieldRule rule = FieldRule::kNone;
    uint16_t entry = 0;  // index into KeyFields, for the type name of a finding
  };

  // A label text "<label><count>", built again only when the count has changed: the error
  // labels are set with every progress report. Used on the front-end side, inside hand-overs.
  class CountText {
   public:
    std::string_view For(std::string_view label, uint64_t count);

   private:
    bool built_ = false;
    uint64_t count_ = 0;
    std::string text_;
  };

  // The progress fields a worker of a parallel run's pool has not set since it began its
  // current piece of output: they hold, in a run with one worker, what the file or pass before
  // left there, which another worker checked. Its reports say so, and the run's worker puts
  // those values in when it hands them on.
  struct Inherited {
    bool file_done = false;
    bool file_records = false;
    bool all_done = false;
    bool operator==(const Inherited&) const = default;
  };

  // The figures a progress report shows.
  struct ProgressShown {
    bool shown = false;  // false: no report yet
    int32_t file_done = 0;
    int32_t file_records = 0;
    int32_t all_done = 0;
    uint64_t read_errors = 0;
    uint64_t logical_errors = 0;
    Inherited inherited;
    bool operator==(const ProgressShown&) const = default;
  };
  ProgressShown ProgressNow() const;
  // A logical error of `field` in the record numbered `record_no` (its text in Line): counted,
  // reported, posted.
  void TellLogicalError(const CheckedField& field, int32_t record_no);
  // ShowProgress by hand-over, unless the last report handed over showed exactly the same.
  void HandOverProgress();
  // A report inside a pass: handed over only when the operator would see something the last
  // one did not show (a whole percent of a gauge, the file gauge's maximum, an error count), so
  // that a pass waits for the front end about a hundred times, not once every 101 records.
  void ReportPassProgress();

  // The full path of list entry `file_no` (from 1).
  std::string ListedPath(uint32_t file_no) const;
  void CountReadError();
  // The report of the current file (file_reporting.cc): begun with the file, told what the
  // open found, its passes and findings, and ended with its outcome.
  void BeginReport(const std::string& path);
  void ReportOpened(int32_t records);
  void ReportPassStart();
  void ReportPassError(const std::string& reason);
  void ReportLogicalError(const CheckedField& field, const std::string& line, int32_t record_no);
  void EndReport(bool opened);
  bool AnyFileFailed() const;
  int64_t FailedRecordNumber() const;
  std::span<const uint8_t> RecordBytes() const;

  const CheckSettings& settings_;
  JobState& job_;
  const std::string path_;
  RunView& view_;
  const plat::RegionalFormats& regional_;
  const unsigned jobs_;
  ParallelRun* const pool_;
  std::vector<CheckedField> checked_fields_;  // rebuilt with KeyFields
  CountText read_errors_text_, logical_errors_text_;
  ProgressShown shown_;  // what the last report handed over showed; set inside ShowProgress
  // The structure check PrepareDeepCheck made for the current file, or null.
  struct PreparedDeepCheck;
  struct PreparedDeepCheckDelete {
    void operator()(PreparedDeepCheck* prepared) const;
  };
  std::unique_ptr<PreparedDeepCheck, PreparedDeepCheckDelete> prepared_deep_;
  Inherited inherited_;  // all false outside a pool
  // The reader of the pieces this worker reads for others, and the piece being read (its findings
  // are kept there, not told) with the records read in it so far.
  std::unique_ptr<btr::TMyBTI> piece_reader_;
  PieceResult* piece_ = nullptr;
  std::size_t piece_room_ = 0;
  int64_t piece_records_ = 0;
};

}  // namespace engine
