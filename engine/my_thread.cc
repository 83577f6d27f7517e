// MyThread: the run over the file list, the hand-overs to the front end and the summary.
#include "engine/my_thread.h"

#include <algorithm>

#include "engine/parallel_run.h"
#include "engine/progress.h"
#include "engine/shown_name.h"
#include "platform/cp1251.h"
#include "platform/dir_search.h"

namespace engine {
namespace {

using plat::operator""_cp;

}  // namespace

bool MyThread::AnyFileFailed() const {
  for (std::size_t i = 0; i < job_.FileCount; ++i)
    if (job_.FileFailed[i]) return true;
  return false;
}

std::string MyThread::ListedPath(uint32_t file_no) const {
  std::string path = path_;
  path += plat::kPathDelimiter;
  path += job_.FileNames[file_no - 1u];
  return path;
}

MyThread::MyThread(const RunSetup& setup)
    : plat::WorkerThread(setup.handover),
      settings_(setup.settings),
      job_(setup.job),
      path_(setup.path),
      view_(setup.view),
      regional_(setup.regional),
      jobs_(setup.jobs),
      pool_(setup.pool) {
  Start();
}

MyThread::~MyThread() {
  Release();
}

void MyThread::Execute() {
  // Created here: the reader's client identity is the thread that creates it.
  BTI = std::make_unique<btr::TMyBTI>();
  Backward = settings_.Reverse;
  if (pool_ != nullptr) {
    pool_->Serve(*this);
    return;
  }
  SizeDone = 0;
  FileNo = 1;
  try {
    // A list that the cap cut short would end like a whole check.
    if (job_.FilesLeftOut > 0)
      PostLine(std::string("! Список неполон: проверяются первые "_cp) +
               std::to_string(job_.FileCount) + std::string(", не вошло ещё "_cp) +
               std::to_string(job_.FilesLeftOut));
    // A stopped run's passes end early as a damaged file's do; only this line tells the two
    // apart in a saved protocol: the file whose check saw the request, or the first file that
    // the stop kept from being started. A run that no stop cut short has none.
    std::string stopped;
    if (jobs_ > 1) {
      ParallelRun run(*this, jobs_);
      run.Run();
      if (const auto at = run.StoppedAt())
        stopped = std::string(at->started ? "! Проверка остановлена в файле : "_cp
                                          : "! Проверка остановлена перед файлом : "_cp) +
                  ShownName(ListedPath(static_cast<uint32_t>(at->entry + 1)));
    } else {
      while (!Terminated() && FileNo <= job_.FileCount) {
        if (CheckEntry(FileNo - 1u))
          stopped =
              std::string("! Проверка остановлена в файле : "_cp) + ShownName(ListedPath(FileNo));
        ++FileNo;
      }
      if (stopped.empty() && Terminated() && FileNo <= job_.FileCount)
        stopped = std::string("! Проверка остановлена перед файлом : "_cp) +
                  ShownName(ListedPath(FileNo));
    }
    if (!stopped.empty()) PostLine(stopped);
    Synchronize([this] { ShowSummary(); });
  } catch (...) {
    // A file check catches what its file does; this is the front end or the process failing
    // (a hand-over that threw, memory run out). The exception still ends the worker.
    ShowFailure(std::current_exception());
    throw;
  }
}

bool MyThread::CheckEntry(std::size_t entry) {
  const uint32_t file_no = static_cast<uint32_t>(entry + 1);
  job_.FileFailed[entry] = !FileCheck(ListedPath(file_no));
  const bool stopped = Terminated();
  SizeDone += job_.FileSizes[entry];
  AllDone = RunProgress(SizeDone, job_.TotalSize);
  inherited_.all_done = false;
  // The file's report goes with the progress after the file, in one hand-over: a run of
  // many small files waits for the front end no more often than it did without reports.
  const bool progress_changed = ProgressNow() != shown_;
  Synchronize([this, progress_changed] {
    view_.FileChecked(Report);
    if (progress_changed) ShowProgress();
  });
  return stopped;
}

void MyThread::ShowFailure(const std::exception_ptr& failure) {
  std::string reason;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
    reason = "?";
  }
  try {
    Synchronize([&] {
      view_.RunFailed(reason);
      ShowIdle();
    });
  } catch (...) {
    // The front end failed again: nothing more to tell it.
  }
}

void MyThread::PostLine(std::string_view text) {
  Line = text;
  Synchronize([this] { AddProtocolLine(Line); });
}

void MyThread::AddProtocolLine(const std::string& text) {
  if (text.find('!') != std::string::npos) {
    std::string error = BTI ? ShownName(BTI->FileName) : std::string();
    error += ' ';
    error += text;
    view_.AppendError(error);
  }
  view_.AppendProtocol(text);
}

void MyThread::ShowProgress() {
  view_.SetGaugeVisible(Gauge::kFile, true);
  view_.SetGaugeVisible(Gauge::kAll, true);
  view_.SetGaugeProgress(Gauge::kFile, GaugeValue(FileDone));
  view_.SetReadErrorsText(read_errors_text_.For(ReadErrorsLabel(), job_.ReadErrors));
  view_.SetLogicalErrorsText(logical_errors_text_.For(LogicalErrorsLabel(), job_.LogicalErrors));
  view_.SetGaugeProgress(Gauge::kAll, AllDone);
  view_.SetGaugeMaxValue(Gauge::kFile, GaugeValue(FileRecords));
  shown_ = ProgressNow();  // the worker waits meanwhile, and reads it after the hand-over
}

std::string_view MyThread::ReadErrorsLabel() {
  return "Ошибок чтения "_cp;
}

std::string_view MyThread::LogicalErrorsLabel() {
  return "Логических ошибок "_cp;
}

std::string_view MyThread::CountText::For(std::string_view label, uint64_t count) {
  if (!built_ || count_ != count) {
    text_ = label;
    text_ += std::to_string(count);
    count_ = count;
    built_ = true;
  }
  return text_;
}

void MyThread::ShowSummary() {
  AddProtocolLine("");
  AddProtocolLine(std::string("Обработка завершена"_cp));
  AddProtocolLine(std::string("Ошибок чтения     : "_cp) + std::to_string(job_.ReadErrors));
  AddProtocolLine(std::string("Логических ошибок : "_cp) + std::to_string(job_.LogicalErrors));
  // Our addition, only with the structure check on.
  if (settings_.Deep)
    AddProtocolLine(std::string("Ошибок структуры : "_cp) + std::to_string(job_.StructureErrors));
  AddProtocolLine("");
  if (job_.ReadErrors != 0 || job_.LogicalErrors != 0 || job_.StructureErrors != 0 ||
      AnyFileFailed()) {
    AddProtocolLine(std::string("Файлы с ошибками :"_cp));
    for (std::size_t i = 0; i < job_.FileCount; ++i)
      if (job_.FileFailed[i]) AddProtocolLine("  " + ShownName(job_.FileNames[i]));
  }
  ShowIdle();
}

void MyThread::ShowIdle() {
  view_.SetGaugeProgress(Gauge::kFile, 0);
  view_.SetGaugeProgress(Gauge::kAll, 0);
  view_.SetRunning(false);
  view_.SetGaugeVisible(Gauge::kFile, false);
  view_.SetGaugeVisible(Gauge::kAll, false);
  view_.RestoreHeight();
}

}  // namespace engine
