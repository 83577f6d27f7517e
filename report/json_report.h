// The JSON Lines report of a run (--json): a "run" object first, one "file" object per file
// when its check ends, and a "summary" object last, each on one line of UTF-8 and written out
// at once, so that a reader follows the run and nothing is kept. docs/report.schema.json
// describes the objects.
#pragma once

#include <memory>
#include <string>

#include "engine/file_report.h"
#include "engine/job_state.h"
#include "report/run_facts.h"

namespace report {

class JsonReport {
 public:
  // Writes to `fd` (standard output, or a file it then owns and closes).
  JsonReport(int fd, bool owned);
  ~JsonReport();
  JsonReport(const JsonReport&) = delete;
  JsonReport& operator=(const JsonReport&) = delete;

  // Creates (or empties) the file at `os_path`; throws std::runtime_error naming it.
  static std::unique_ptr<JsonReport> Create(const std::string& os_path);

  void WriteRun(const RunFacts& facts, const engine::JobState& job);
  void WriteFile(const engine::FileReport& file);
  void WriteSummary(const RunFacts& facts, const RunEnd& end, const engine::JobState& job,
                    const RunTally& tally);

  // Completes the file: true when everything was written and closed.
  bool Close();

  // The first write that failed, with its reason; empty while none did.
  const std::string& Failure() const { return failure_; }

 private:
  void WriteLine(const std::string& line);

  int fd_;
  bool owned_;
  std::string path_;
  std::string failure_;
};

}  // namespace report
