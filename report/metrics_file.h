// The metrics of a run (--metrics) in the Prometheus text exposition format, for the node
// exporter's textfile collector: written whole into a temporary file beside the target and
// renamed over it, so that a reader sees the old file or the new one, never a part.
#pragma once

#include <string>
#include <vector>

#include "engine/file_report.h"
#include "engine/job_state.h"
#include "report/run_facts.h"

namespace report {

// A label value as the format writes it between its quotes: backslash, double quote and line
// feed escaped.
std::string LabelValue(std::string_view utf8);

class MetricsFile {
 public:
  explicit MetricsFile(std::string os_path) : path_(std::move(os_path)) {}

  // One line per file checked: kept until the end (a few bytes a file; the list has at most
  // 10000 entries).
  void AddFile(const engine::FileReport& file);

  // The metrics text of the run.
  std::string Text(const RunEnd& end, const engine::JobState& job) const;

  // Writes Text atomically; returns an empty string, or why it could not.
  std::string Write(const RunEnd& end, const engine::JobState& job) const;

 private:
  struct FileLine {
    std::string path;  // SafeName of the file's path
    bool ok = false;
  };
  std::string path_;
  std::vector<FileLine> files_;
};

}  // namespace report
