// The worker's report of the current file: the figures and findings of its check as data, kept
// beside the protocol lines that say the same, for the front ends that write reports for
// machines.
#include <algorithm>

#include "btrieve/engine_api.h"
#include "engine/my_thread.h"
#include "engine/shown_name.h"
#include "platform/os_path.h"

namespace engine {
namespace {

constexpr std::size_t kStatPageSize = 2;  // where Stat puts the page size in its buffer

}  // namespace

void MyThread::BeginReport(const std::string& path) {
  Report = FileReport{};
  Report.number = FileNo;
  Report.path = ShownName(path);
  Report.os_path = plat::OsPath(path);
  if (FileNo >= 1 && FileNo <= job_.FileCount) Report.size = job_.FileSizes[FileNo - 1u];
}

void MyThread::ReportOpened(int32_t records) {
  Report.opened = true;
  Report.records = records;
  Report.keys = Indexes;
  btr::FileFormat format;
  if (btr::BtrDescribeFile(BTI->PosBlock.data(), format)) {
    if (!format.family.empty()) Report.family = std::string(format.family);
    if (!format.version.empty()) Report.version = std::string(format.version);
    if (format.page_size != 0) Report.page_size = format.page_size;
  }
  // Every engine's Stat tells the page size.
  const uint32_t stat_page_size =
      BTI->StatBuffer[kStatPageSize] | uint32_t{BTI->StatBuffer[kStatPageSize + 1]} << 8;
  if (!Report.page_size && stat_page_size != 0) Report.page_size = stat_page_size;
}

void MyThread::ReportPassStart() {
  PassReport pass;
  pass.physical = BTI->Physical;
  pass.key = BTI->KeyNumber;
  pass.reverse = Backward;
  pass.records_expected = FileRecords;
  Report.passes.push_back(pass);
}

void MyThread::ReportPassError(const std::string& reason) {
  if (Report.passes.empty()) return;
  Report.passes.back().read_error = PassReadError{FailedRecordNumber(), BTI->Status, reason};
}

void MyThread::ReportLogicalError(const CheckedField& field, const std::string& line,
                                  int32_t record_no) {
  if (Report.logical_errors.size() >= kReportedLogicalErrors) {
    ++Report.logical_errors_left_out;
    return;
  }
  Report.logical_errors.push_back(LogicalErrorReport{
      record_no, std::string(KeyFields.TypeName[field.entry].view()), field.offset, line});
}

void MyThread::EndReport(bool opened) {
  Report.structure_findings = std::move(StructureFindings);
  Report.structure_findings_left_out = StructureFindingsLeftOut;
  StructureFindings.clear();
  Report.outcome = !opened     ? FileReport::Outcome::kOpenFailed
                   : FileError ? FileReport::Outcome::kErrors
                               : FileReport::Outcome::kOk;
}

}  // namespace engine
