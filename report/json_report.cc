// JsonReport: the objects of the report, built with nlohmann::json and written a line each.
#include "report/json_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "btrieve/status_text.h"
#include "platform/os_path.h"
#include "report/safe_text.h"

namespace report {
namespace {

using Json = nlohmann::ordered_json;

// Bumped when an object loses a field or a field changes its meaning; new fields keep it.
constexpr int kSchemaVersion = 1;

// Any value other than the two named orders is reported as physical.
const char* OrderName(uint8_t order) {
  switch (order) {
    case engine::kOrderKey0:
      return "key0";
    case engine::kOrderAllKeys:
      return "all";
    default:
      return "physical";
  }
}

// `name` as UTF-8 under `key`, and under `key`_escaped whether it had to be escaped.
void PutName(Json& object, const char* key, std::string_view bytes) {
  bool escaped = false;
  object[key] = SafeName(bytes, escaped);
  object[std::string(key) + "_escaped"] = escaped;
}

// A status that is negative or beyond the table keeps its number and gets an empty status_name, so
// the field is present in either case. The text arrives in CP1251 and is converted, as Dump
// accepts nothing but UTF-8.
Json Status(int32_t status, const std::string& text) {
  Json s;
  s["status"] = status;
  const std::string_view name =
      status >= 0 && static_cast<std::size_t>(status) < btr::BtrStatusNames.size()
          ? btr::BtrStatusNames[static_cast<std::size_t>(status)]
          : std::string_view();
  s["status_name"] = std::string(name);
  s["text"] = FromCp1251(text);
  return s;
}

// Any outcome without a case of its own is written as ok, so a new kind of failure needs a case
// here.
const char* OutcomeName(engine::FileReport::Outcome outcome) {
  switch (outcome) {
    case engine::FileReport::Outcome::kErrors:
      return "errors";
    case engine::FileReport::Outcome::kOpenFailed:
      return "open-failed";
    default:
      return "ok";
  }
}

Json Settings(const engine::CheckSettings& s) {
  Json j;
  j["no_scan"] = s.NoScan;
  j["check_keys"] = s.CheckRec;
  j["check_date"] = s.CheckDate;
  j["allow_321297"] = s.Allow321297;
  j["check_time"] = s.CheckTime;
  j["check_float"] = s.CheckFloat;
  j["check_zstring"] = s.CheckZstring;
  j["zstring_term"] = s.ZstringTerm;
  j["zstring_131"] = s.Zstring131;
  j["check_string"] = s.CheckString;
  j["string_term"] = s.StringTerm;
  j["string_131"] = s.String131;
  j["deep"] = s.Deep;
  // Only whether an owner differs from the default is reported; the owner itself does not enter
  // the report.
  j["owner_given"] = s.Owner != engine::CheckSettings{}.Owner;
  return j;
}

// The indent of -1 puts the whole object on one line, and line feeds inside strings come out
// escaped, so one object stays one line of the report. Text that is not UTF-8 makes dump throw.
std::string Dump(const Json& j) {
  // Every text put in is UTF-8 (SafeName, FromCp1251): strict refuses anything else loudly.
  return j.dump(-1, ' ', false, Json::error_handler_t::strict);
}

}  // namespace

JsonReport::JsonReport(int fd, bool owned) : fd_(fd), owned_(owned) {}

// Closes the file when Close was not called, but a failure at this point is lost. Close sets fd_
// to -1, so the descriptor is not closed twice.
JsonReport::~JsonReport() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

std::unique_ptr<JsonReport> JsonReport::Create(const std::string& os_path) {
  // An existing report is emptied here, before the first line is written. O_CLOEXEC keeps the
  // descriptor out of programs started by exec.
  const int fd = ::open(os_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0)
    throw std::runtime_error("--json: cannot create file " + os_path + ": " + std::strerror(errno));
  auto report = std::make_unique<JsonReport>(fd, true);
  // Set only for a file created here; with a descriptor passed in, path_ stays empty and the write
  // error names no file.
  report->path_ = os_path;
  return report;
}

// The first failure is kept in failure_ and turns later calls into no-ops, so the report stops
// there instead of going on with a gap. The caller learns of it from Failure or Close, as nothing
// is thrown for it.
void JsonReport::WriteLine(const std::string& line) {
  if (!failure_.empty() || fd_ < 0) return;
  std::string text = line;
  text += '\n';
  // A write may take only part of the text, so the loop goes on from the first byte not yet
  // written.
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t wrote = ::write(fd_, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    // A result of zero sets no errno and would repeat forever, so it ends the loop and is reported
    // as EIO.
    if (wrote <= 0) {
      failure_ = "cannot write the JSON report" + (path_.empty() ? std::string() : " " + path_) +
                 ": " + std::strerror(wrote < 0 ? errno : EIO);
      return;
    }
    done += static_cast<std::size_t>(wrote);
  }
}

// The file counts come from job, so the list of files must be complete before this call.
void JsonReport::WriteRun(const RunFacts& facts, const engine::JobState& job) {
  Json j;
  j["type"] = "run";
  j["schema_version"] = kSchemaVersion;
  j["program"] = facts.program;
  j["version"] = facts.version;
  PutName(j, "directory", plat::OsPath(facts.directory));
  PutName(j, "mask", facts.mask);
  j["order"] = OrderName(facts.settings.ReadOrder);
  j["reverse"] = facts.settings.Reverse;
  j["settings"] = Settings(facts.settings);
  j["engine"] = facts.engine_library ? "library" : "own";
  // The library's name is optional: without it the field is absent and engine reads "own".
  if (facts.engine_library) PutName(j, "engine_library", *facts.engine_library);
  j["started"] = Rfc3339(facts.started);
  j["files"] = job.FileCount;
  j["files_left_out"] = job.FilesLeftOut;
  WriteLine(Dump(j));
}

// Json keeps its fields in the order they are inserted, so the order of the statements is the
// order in the report. Optional values that are not set are left out rather than written as null.
void JsonReport::WriteFile(const engine::FileReport& file) {
  Json j;
  j["type"] = "file";
  j["number"] = file.number;
  PutName(j, "path", file.os_path);
  j["size"] = file.size;
  j["outcome"] = OutcomeName(file.outcome);
  if (file.open_error) j["open_error"] = Status(file.open_error->status, file.open_error->text);
  // For a file that could not be opened these fields are absent, so a reader does not take a zero
  // for a real count of records or keys.
  if (file.opened) {
    if (file.family) j["family"] = *file.family;
    if (file.version) j["version"] = *file.version;
    if (file.page_size) j["page_size"] = *file.page_size;
    j["records"] = file.records;
    j["keys"] = file.keys;
  }
  // Made an array explicitly, here and for the lists below, so that an empty one is written as []
  // and not as null.
  Json passes = Json::array();
  for (const engine::PassReport& p : file.passes) {
    Json pass;
    pass["order"] = p.physical ? "physical" : "key";
    // A physical pass follows no key, so only the other passes name one.
    if (!p.physical) pass["key"] = p.key;
    pass["reverse"] = p.reverse;
    pass["records_expected"] = p.records_expected;
    pass["records_read"] = p.records_read;
    if (p.read_error) {
      // Has the same shape as open_error, with the number of the record added.
      Json error = Status(p.read_error->status, p.read_error->text);
      error["record"] = p.read_error->record;
      pass["read_error"] = std::move(error);
    }
    passes.push_back(std::move(pass));
  }
  j["passes"] = std::move(passes);
  Json logical = Json::array();
  for (const engine::LogicalErrorReport& e : file.logical_errors) {
    Json error;
    error["record"] = e.record;
    error["field_type"] = FromCp1251(e.field_type);
    error["offset"] = e.offset;
    error["text"] = FromCp1251(e.text);
    logical.push_back(std::move(error));
  }
  j["logical_errors"] = std::move(logical);
  j["logical_errors_left_out"] = file.logical_errors_left_out;
  Json other = Json::array();
  for (const std::string& line : file.other_errors) other.push_back(FromCp1251(line));
  j["other_errors"] = std::move(other);
  Json findings = Json::array();
  for (const engine::StructureFindingReport& f : file.structure_findings) {
    Json finding;
    finding["text"] = FromCp1251(f.text);
    // A finding carries only those of its four positions that are set.
    if (f.key) finding["key"] = *f.key;
    if (f.page) finding["page"] = *f.page;
    if (f.record) finding["record"] = *f.record;
    if (f.address) finding["address"] = *f.address;
    findings.push_back(std::move(finding));
  }
  j["structure_findings"] = std::move(findings);
  j["structure_findings_left_out"] = file.structure_findings_left_out;
  // Present only when the file has a salvage result.
  if (file.salvage) {
    Json salvage;
    salvage["records_written"] = file.salvage->records_written;
    salvage["records_expected"] = file.salvage->records_expected;
    salvage["records_lost"] = file.salvage->records_lost;
    PutName(salvage, "output", file.salvage->output);
    j["salvage"] = std::move(salvage);
  }
  WriteLine(Dump(j));
}

void JsonReport::WriteSummary(const RunFacts& facts, const RunEnd& end, const engine::JobState& job,
                              const RunTally& tally) {
  Json j;
  j["type"] = "summary";
  j["files"] = job.FileCount;
  j["files_checked"] = tally.files_checked;
  Json failed = Json::array();
  // FileFailed and FileNames are parallel and indexed from 0, while the report counts files from
  // 1: index 0 becomes number 1.
  for (std::size_t i = 0; i < job.FileCount; ++i) {
    if (!job.FileFailed[i]) continue;
    Json entry;
    entry["number"] = i + 1;
    PutName(entry, "path", plat::OsPath(facts.directory + "/" + job.FileNames[i]));
    failed.push_back(std::move(entry));
  }
  // The size has to be read before the next line moves the array away, or the count would be lost.
  j["files_failed"] = failed.size();
  j["failed_files"] = std::move(failed);
  j["read_errors"] = job.ReadErrors;
  j["logical_errors"] = job.LogicalErrors;
  j["structure_findings"] = job.StructureErrors;
  j["exit_status"] = end.exit_status;
  // A stop_signal of zero means the run was not stopped, and then the number itself is left out.
  j["stopped"] = end.stop_signal != 0;
  if (end.stop_signal != 0) j["stop_signal"] = end.stop_signal;
  j["incomplete"] = end.incomplete;
  j["files_left_out"] = job.FilesLeftOut;
  j["ended"] = Rfc3339(end.ended);
  j["duration_seconds"] = end.duration;
  WriteLine(Dump(j));
}

// The result covers the whole report: false if an earlier line failed, even when the close
// succeeds. A descriptor that is not owned stays open, and a second call only returns the same
// result.
bool JsonReport::Close() {
  if (owned_ && fd_ >= 0) {
    // Some file systems report a failed write only at the close, so its result counts too. It does
    // not replace an earlier failure, which is the one that explains the broken report.
    if (::close(fd_) != 0 && failure_.empty())
      failure_ = "cannot write the JSON report " + path_ + ": " + std::strerror(errno);
    // Cleared even when the close failed, so that neither a second call nor the destructor closes
    // a number that may belong to another file by then.
    fd_ = -1;
  }
  return failure_.empty();
}

}  // namespace report
