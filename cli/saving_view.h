// The files of --save and --errors, written line by line as the run posts its lines: a
// front end in front of another one that also writes the protocol and the error list into
// their files, so that no line is kept until the end.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/forwarding_view.h"
#include "engine/protocol_file.h"

namespace cli {

class SavingView final : public engine::ForwardingView {
 public:
  // The files asked for (paths as the file system takes them) are created once the run's list
  // is built (its label is set), so that a new file in the checked directory is not listed and
  // checked itself; the lines before are kept until then. That is still before the worker
  // exists: a file that cannot be created throws OutputError out of SetFilesText, and with it
  // out of the run's start. A file that fails later is reported by Failures and no longer
  // written; the other one is still written to its end.
  SavingView(engine::RunView& shown, std::optional<std::string> protocol_path,
             std::optional<std::string> errors_path);

  void AppendProtocol(std::string_view line) override;
  void AppendError(std::string_view line) override;
  void SetFilesText(std::string_view text) override;

  // Completes and closes both files (creating them first when the list was never built).
  // Call once, after the run.
  void Finish();

  // One message per file that could not be written whole, in the order they failed.
  const std::vector<std::string>& Failures() const { return failures_; }

 private:
  void OpenFiles();
  void Open(std::unique_ptr<engine::ProtocolWriter>& file, const std::optional<std::string>& path);
  void Write(std::unique_ptr<engine::ProtocolWriter>& file, std::string_view line);
  void Close(std::unique_ptr<engine::ProtocolWriter>& file);

  std::optional<std::string> protocol_path_, errors_path_;
  bool opened_ = false;
  std::vector<std::string> early_protocol_, early_errors_;  // lines before the files exist
  std::unique_ptr<engine::ProtocolWriter> protocol_, errors_;
  std::vector<std::string> failures_;
};

}  // namespace cli
