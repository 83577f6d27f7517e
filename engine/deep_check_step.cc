// The structure check of a file after its passes (our addition): its findings posted as
// protocol lines, counted, and kept for the file's report.
#include <algorithm>
#include <memory>

#include "btrfile/file_engine.h"
#include "btrfile/open_file.h"
#include "btrieve/engine_api.h"
#include "deepcheck/deep_check.h"
#include "engine/my_thread.h"
#include "engine/progress.h"
#include "platform/cp1251.h"
#include "platform/os_path.h"

namespace engine {
namespace {

using plat::operator""_cp;

// Findings of one file the protocol lists; the rest are counted on one line.
constexpr uint64_t kShownFindings = 100;

}  // namespace

struct MyThread::PreparedDeepCheck {
  std::unique_ptr<btrfile::OpenFile> file;
  std::unique_ptr<deepcheck::FileCheck> check;
  btrfile::FileEngine* engine = nullptr;  // telling `check` of its pages while set
  const void* pos_block = nullptr;
};

void MyThread::PreparedDeepCheckDelete::operator()(PreparedDeepCheck* prepared) const {
  delete prepared;
}

void MyThread::PrepareDeepCheck(const std::string& path) {
  DropPreparedDeepCheck();
  auto* engine = dynamic_cast<btrfile::FileEngine*>(&btr::CurrentEngine());
  if (engine == nullptr) return;
  auto prepared =
      std::unique_ptr<PreparedDeepCheck, PreparedDeepCheckDelete>(new PreparedDeepCheck);
  // A file that does not open here is named by DeepCheck, which tries again.
  if (btrfile::OpenFile::Open(plat::OsPath(path), prepared->file) != btr::kStatusSuccess) return;
  prepared->check = std::make_unique<deepcheck::FileCheck>(*prepared->file);
  if (!engine->WatchCandidates(BTI->PosBlock.data(), prepared->check.get())) return;
  prepared->engine = engine;
  prepared->pos_block = BTI->PosBlock.data();
  prepared_deep_ = std::move(prepared);
}

void MyThread::DropPreparedDeepCheck() {
  if (prepared_deep_ == nullptr) return;
  if (prepared_deep_->engine != nullptr)
    prepared_deep_->engine->WatchCandidates(prepared_deep_->pos_block, nullptr);
  prepared_deep_.reset();
}

void MyThread::DeepCheck(const std::string& path) {
  // The check reads the file's pages, which only our engine offers.
  if (dynamic_cast<btrfile::FileEngine*>(&btr::CurrentEngine()) == nullptr) {
    PostLine(
        "Проверка структуры пропущена: через библиотеку производителя страницы файла "
        "недоступны"_cp);
    return;
  }
  // The check the first pass handed its pages, or one made now.
  std::unique_ptr<btrfile::OpenFile> file;
  std::unique_ptr<deepcheck::FileCheck> check;
  if (prepared_deep_ != nullptr) {
    prepared_deep_->engine->WatchCandidates(prepared_deep_->pos_block, nullptr);
    prepared_deep_->engine = nullptr;
    file = std::move(prepared_deep_->file);
    check = std::move(prepared_deep_->check);
    prepared_deep_.reset();
  } else if (const int16_t status = btrfile::OpenFile::Open(plat::OsPath(path), file);
             status != btr::kStatusSuccess) {
    ++job_.StructureErrors;
    FileError = true;
    // Two statements: clang 14 crashes compiling this concatenation as one initialiser.
    std::string line = std::string("! Ошибка структуры : не смог открыть файл, статус "_cp);
    line += std::to_string(status);
    StructureFindings.push_back({line, {}, {}, {}, {}});  // a finding of the file's report
    PostLine(line);
    return;
  }
  PostLine("Проверяю структуру файла"_cp);
  uint64_t found = 0;
  deepcheck::Hooks hooks;
  hooks.stopped = [this] { return Terminated(); };
  hooks.found = [&](const deepcheck::Finding& f) {
    ++found;
    ++job_.StructureErrors;
    FileError = true;
    if (found > kShownFindings) {
      ++StructureFindingsLeftOut;
      return;
    }
    PostLine(f.text);
    StructureFindings.push_back({f.text, f.key, f.page, f.record, f.address});
  };
  // The file gauge follows the pages the check reads, as it follows the records in a pass; it
  // gets the pass's figures back when the check ends. The overall gauge goes on from where the
  // passes left it to where it stands after the file, by the same share: the whole of the
  // file's part after --no-scan, what the passes' rounding left after them.
  const int64_t file_done = FileDone, file_records = FileRecords;
  const int32_t all_from = AllDone;
  const int32_t all_to = RunProgress(SizeDone + job_.FileSizes[FileNo - 1u], job_.TotalSize);
  hooks.progress = [this, all_from, all_to](uint64_t done, uint64_t total) {
    FileDone = static_cast<int64_t>(done);
    FileRecords = static_cast<int64_t>(total);
    inherited_.file_done = inherited_.file_records = false;
    if (all_to > all_from && total > 0) {
      AllDone = all_from + static_cast<int32_t>(static_cast<double>(all_to - all_from) *
                                                static_cast<double>(std::min(done, total)) /
                                                static_cast<double>(total));
      inherited_.all_done = false;
    }
    ReportPassProgress();
  };
  if (check == nullptr) check = std::make_unique<deepcheck::FileCheck>(*file);
  const bool whole = check->Run(hooks);
  FileDone = file_done, FileRecords = file_records;
  HandOverProgress();
  if (found > kShownFindings)
    PostLine(std::string("! Ошибок структуры не показано: "_cp) +
             std::to_string(found - kShownFindings));
  if (!whole)
    PostLine("Проверка структуры прервана"_cp);
  else if (found == 0)
    PostLine("Структура файла в порядке"_cp);
  else
    PostLine(std::string("Ошибок структуры в файле: "_cp) + std::to_string(found));
}

}  // namespace engine
