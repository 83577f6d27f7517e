// The reports for machines of a run (--json, --metrics) as a front end in front of another one:
// every call goes on to the front end it wraps, and the files' reports go into the JSON report
// and the metrics as each file's check ends.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/forwarding_view.h"
#include "report/json_report.h"
#include "report/metrics_file.h"
#include "report/run_facts.h"

namespace report {

// The JSON report could not be created when the run's list was built: the run does not start.
class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ReportOutputs {
  std::optional<std::string> json;  // "-" for standard output
  std::optional<std::string> metrics;
};

class ReportView final : public engine::ForwardingView {
 public:
  // With the JSON report on standard output the protocol lines are not passed on: they would
  // go there too. Paths are as the file system takes them.
  ReportView(engine::RunView& shown, ReportOutputs outputs);

  void AppendProtocol(std::string_view line) override {
    if (protocol_shown_) shown_.AppendProtocol(line);
  }
  // The JSON file is created here, once the run's list is built: a new file in the checked
  // directory is then not listed and checked itself. Throws OutputError when it cannot be.
  void SetFilesText(std::string_view text) override;
  void FileChecked(const engine::FileReport& file) override;

  // The run object: call once the run has started (its list is built).
  void Begin(const RunFacts& facts, const engine::JobState& job);
  // The metrics and the summary; call once, after the run. When the metrics cannot be written
  // the summary tells `failure_status` instead of the run's, unless the run was stopped.
  void Finish(RunEnd end, const engine::JobState& job, int failure_status);

  // One message per output that could not be written whole.
  std::vector<std::string> Failures() const;
  // The JSON report goes to standard output and could not be written there.
  bool StandardOutputFailed() const;

 private:
  void OpenJson();

  ReportOutputs outputs_;
  bool protocol_shown_;
  bool opened_ = false;
  RunFacts facts_;
  RunTally tally_;
  std::unique_ptr<JsonReport> json_;
  std::optional<MetricsFile> metrics_;
  std::vector<std::string> failures_;
};

}  // namespace report
