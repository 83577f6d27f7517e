// The file check: opening one file, its read passes in the chosen order, and closing it.
#include <algorithm>
#include <exception>
#include <new>

#include "btrieve/status_text.h"
#include "engine/my_thread.h"
#include "engine/parallel_run.h"
#include "engine/progress.h"
#include "engine/shown_name.h"
#include "platform/cp1251.h"

namespace engine {
namespace {

using plat::operator""_cp;

constexpr int32_t kOpenModeReadOnly = -2;
constexpr int kPhysicalOrderKey = 9999;  // any key number above 900 selects physical order
constexpr int64_t kProgressEvery = 101;  // records between two progress reports of a pass
constexpr int32_t kAllGaugeMaximum = 100;

}  // namespace

void MyThread::CountReadError() {
  ++job_.ReadErrors;
  FileError = true;
}

bool MyThread::FileCheck(const std::string& path) {
  BTI->FileName = path;
  BTI->Owner = settings_.Owner;
  BTI->OpenMode = kOpenModeReadOnly;
  FileError = false;
  BeginReport(path);
  StructureFindings.clear();
  StructureFindingsLeftOut = 0;
  PostLine("");
  std::string file_line("Обрабатываю файл : "_cp);
  file_line += ShownName(path);
  if (Backward) file_line += " (с конца)"_cp;
  PostLine(file_line);
  BTI->StatBuffer.fill(0);
  bool opened = false;
  try {
    try {
      BTI->Open();
      opened = BTI->Opened;
    } catch (const btr::EBtrieveException&) {
      opened = false;
    }
    if (!opened) {
      CountReadError();
      Report.open_error = PassReadError{0, BTI->Status, BTI->ErrorText()};
      PostLine(std::string("! Ошибка : не смог открыть файл.  "_cp) + BTI->ErrorText());
    } else {
      PostLine("Открыл"_cp);
      Indexes = BTI->KeyCount();
      const int32_t records = BTI->RecordCount();
      ReportOpened(records);
      PostLine(std::string("Записей "_cp) + std::to_string(records) +
               std::string(". Индексов "_cp) + std::to_string(Indexes));
      if (settings_.CheckRec) FindKeyFields();

      BTI->SelectKey(0);
      BTI->Reset();
      if (settings_.ReadOrder == kOrderPhysical) BTI->Physical = true;
      PassNo = 0;
      CheckRecords = settings_.CheckRec;
      // In a parallel run the other passes are offered to idle workers before the first one
      // starts, each to be read with a reader of its own.
      ParallelRun::PassGroup* passes = nullptr;
      if (pool_ != nullptr && settings_.ReadOrder == kOrderAllKeys && !settings_.NoScan)
        passes = pool_->OfferPasses(*this);
      try {
        if (settings_.Deep && BTI->Physical && !Backward && !settings_.NoScan)
          PrepareDeepCheck(path);
        if (!ReadPass()) FileError = true;
      } catch (...) {
        if (passes != nullptr) pool_->AbandonPasses(*passes);
        throw;
      }
      CheckRecords = false;

      if (passes != nullptr) {
        if (!pool_->FinishPasses(*passes, *this)) FileError = true;
      } else if (settings_.ReadOrder == kOrderAllKeys) {
        ReadOtherPasses();
      }
      if (settings_.Deep && !Terminated()) DeepCheck(path);
    }
  } catch (...) {
    CheckRecords = false;
    CountReadError();
    Report.other_errors.emplace_back("! Необрабатываемая ошибка"_cp);
    PostLine("! Необрабатываемая ошибка"_cp);
  }
  DropPreparedDeepCheck();
  // No handler above covers the close; a failure here is one more error of this file, and the
  // run goes on with the next one.
  try {
    BTI->Close();
  } catch (...) {
    // A reader left open would skip the next Open and read this file again in place of the
    // next one; it gives the file up instead (the engine may keep its handle).
    BTI->Opened = false;
    CountReadError();
    Report.other_errors.push_back(std::string("! Ошибка : не смог закрыть файл.  "_cp) +
                                  BTI->ErrorText());
    PostLine(Report.other_errors.back());
  }
  if (settings_.Salvage != nullptr && !Terminated()) SalvageFile(path);
  EndReport(opened);
  return !FileError;
}

void MyThread::ReadOtherPasses() {
  for (int key = 1; key < Indexes; ++key)
    if (!ReadLaterPass(static_cast<uint16_t>(key))) FileError = true;
  if (!ReadLaterPass(Indexes)) FileError = true;
}

bool MyThread::ReadLaterPass(uint16_t pass_no) {
  BTI->Reset();
  BTI->SelectKey(pass_no < Indexes ? int{pass_no} : kPhysicalOrderKey);
  PassNo = pass_no;
  return ReadPass();
}

MyThread::ProgressShown MyThread::ProgressNow() const {
  return {true,      GaugeValue(FileDone), GaugeValue(FileRecords),
          AllDone,   job_.ReadErrors,      job_.LogicalErrors,
          inherited_};
}

void MyThread::HandOverProgress() {
  // The view would be set to what it holds already.
  if (ProgressNow() == shown_) return;
  Synchronize([this] { ShowProgress(); });
}

void MyThread::ReportPassProgress() {
  const ProgressShown now = ProgressNow();
  // A gauge draws its whole percent and nothing finer. A file gauge without a positive
  // maximum is not told by a percent: every report goes there.
  const int32_t file_percent = GaugePercent(now.file_done, now.file_records);
  if (shown_.shown && file_percent >= 0 &&
      file_percent == GaugePercent(shown_.file_done, shown_.file_records) &&
      now.file_records == shown_.file_records &&
      GaugePercent(now.all_done, kAllGaugeMaximum) ==
          GaugePercent(shown_.all_done, kAllGaugeMaximum) &&
      now.read_errors == shown_.read_errors && now.logical_errors == shown_.logical_errors)
    return;
  Synchronize([this] { ShowProgress(); });
}

bool MyThread::NextRecord() {
  return Backward ? BTI->ReadPrev() : BTI->ReadNext();
}

int64_t MyThread::FailedRecordNumber() const {
  if (!Backward) return int64_t{BTI->RecNo} + 1;
  // Reading from the end, the record whose reading failed comes before the last one read, or
  // is the last record of the file when the first read fails. A damaged file can hold more
  // records than its count says, or count none: the number then stops at the first record
  // rather than going to 0 or below.
  const int64_t number = BTI->Positioned ? int64_t{BTI->RecNo} - 1 : int64_t{FileRecords};
  return std::max<int64_t>(1, number);
}

bool MyThread::ReadPass() {
  if (settings_.NoScan) return true;
  if (BTI->Physical)
    PostLine("Читаю файл в физическом порядке"_cp);
  else
    PostLine(std::string("Читаю файл по индексу "_cp) + std::to_string(BTI->KeyNumber));
  FileRecords = BTI->RecordCount();
  inherited_.file_records = false;
  HandOverProgress();
  FileDone = 0;
  inherited_.file_done = false;
  HandOverProgress();
  ReportPassStart();
  int64_t read = 0;
  try {
    BTI->Reset();
    int64_t reported = 0;
    PassProgressInput progress;
    progress.read_order = settings_.ReadOrder;
    progress.file_size = job_.FileSizes[FileNo - 1u];
    progress.total_size = job_.TotalSize;
    progress.size_done = SizeDone;
    progress.indexes = Indexes;
    progress.pass_no = PassNo;
    const auto counted = [&] {
      ++read;
      if (read - reported == kProgressEvery) {
        reported = read;
        FileDone = read;
        inherited_.file_done = false;
        progress.file_done = FileDone;
        progress.file_records = FileRecords;
        AllDone = PassProgress(progress);
        inherited_.all_done = false;
        ReportPassProgress();
      }
    };
    // In a parallel run a pass by key may be read in pieces side by side, which tell of their
    // records here in order. What they could not read as one walk would have is read in one
    // go from the start, the records they told of passed over.
    const Pieces pieces =
        pool_ != nullptr && !BTI->Physical ? ReadInPieces(read, counted) : Pieces::kNone;
    if (pieces == Pieces::kNone || pieces == Pieces::kRest) {
      int64_t told = read;
      while (told > 0 && !Terminated() && NextRecord()) --told;
      if (told == 0) {
        while (!Terminated() && NextRecord()) {
          if (CheckRecords) CheckRecordFields();
          counted();
        }
      }
    }
    const int32_t records = BTI->RecordCount();
    if (read == records) {
      PostLine(std::string("Прочитал удачно "_cp) + std::to_string(read) +
               std::string(" записей"_cp));
    } else {
      PostLine(std::string("Прочитал "_cp) + std::to_string(read) + std::string(" записей из "_cp) +
               std::to_string(BTI->RecordCount()) + std::string(" . Нулевой ключ ?"_cp));
    }
    Report.passes.back().records_read = read;
    FileDone = 0;
    inherited_.file_done = false;
    HandOverProgress();
    return true;
  } catch (...) {
    ++job_.ReadErrors;
    // A failure that is no engine status leaves the status of the last call behind, which is
    // not its reason; running out of memory is named as such.
    std::string reason;
    try {
      throw;
    } catch (const std::bad_alloc&) {
      reason = "Нет памяти"_cp;
    } catch (...) {
      reason = BTI->ErrorText();
    }
    Report.passes.back().records_read = read;
    ReportPassError(reason);
    PostLine(std::string("! Ошибка чтения записи #"_cp) + std::to_string(FailedRecordNumber()) +
             ". " + reason);
    return false;
  }
}

}  // namespace engine
