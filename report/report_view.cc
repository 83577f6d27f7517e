// ReportView: the files' reports into the JSON report and the metrics.
#include "report/report_view.h"

#include <unistd.h>

#include <exception>

namespace report {

// Stands between the run and the front end it wraps, and copies each file's report into the JSON
// report and the metrics before handing it on. Whichever of SetFilesText, Begin or Finish comes
// first opens the JSON output, with opened_ keeping it to one attempt. The tally grows with each
// checked file and ends up in the JSON summary. Finish writes the metrics before that summary, so
// that a metrics failure can still change the exit status it tells.
ReportView::ReportView(engine::RunView& shown, ReportOutputs outputs)
    : ForwardingView(shown), outputs_(std::move(outputs)), protocol_shown_(outputs_.json != "-") {
  if (outputs_.metrics) metrics_.emplace(*outputs_.metrics);
}

void ReportView::OpenJson() {
  // Set before the attempt, so that after a failed creation Begin and Finish do not try again:
  // they find json_ null and skip it.
  opened_ = true;
  if (!outputs_.json) return;
  if (*outputs_.json == "-") {
    json_ = std::make_unique<JsonReport>(STDOUT_FILENO, false);
    return;
  }
  try {
    json_ = JsonReport::Create(*outputs_.json);
  } catch (const std::exception& e) {
    throw OutputError(e.what());
  }
}

void ReportView::SetFilesText(std::string_view text) {
  if (!opened_) OpenJson();
  shown_.SetFilesText(text);
}

void ReportView::Begin(const RunFacts& facts, const engine::JobState& job) {
  facts_ = facts;
  if (!opened_) OpenJson();
  if (json_) json_->WriteRun(facts_, job);
}

void ReportView::FileChecked(const engine::FileReport& file) {
  ++tally_.files_checked;
  if (json_) json_->WriteFile(file);
  if (metrics_) metrics_->AddFile(file);
  shown_.FileChecked(file);
}

void ReportView::Finish(RunEnd end, const engine::JobState& job, int failure_status) {
  if (!opened_) OpenJson();
  if (metrics_) {
    const std::string failure = metrics_->Write(end, job);
    if (!failure.empty()) {
      failures_.push_back(failure);
      // `end` is a copy, so the new status reaches only the JSON summary; the caller learns of the
      // failure through Failures().
      if (end.stop_signal == 0) end.exit_status = failure_status;
    }
  }
  if (json_) {
    json_->WriteSummary(facts_, end, job, tally_);
    json_->Close();
  }
}

std::vector<std::string> ReportView::Failures() const {
  std::vector<std::string> all = failures_;
  if (json_ && !json_->Failure().empty()) all.push_back(json_->Failure());
  return all;
}

bool ReportView::StandardOutputFailed() const {
  return json_ && outputs_.json == "-" && !json_->Failure().empty();
}

}  // namespace report
