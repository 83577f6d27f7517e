// SavingView: the protocol and the error list into their files as the lines come.
#include "cli/saving_view.h"

#include "cli/outputs.h"

#include <exception>
#include <utility>

namespace cli {

SavingView::SavingView(engine::RunView& shown, std::optional<std::string> protocol_path,
                       std::optional<std::string> errors_path)
    : ForwardingView(shown),
      protocol_path_(std::move(protocol_path)),
      errors_path_(std::move(errors_path)) {}

void SavingView::AppendProtocol(std::string_view line) {
  if (opened_)
    Write(protocol_, line);
  else if (protocol_path_)
    early_protocol_.emplace_back(line);
  shown_.AppendProtocol(line);
}

void SavingView::AppendError(std::string_view line) {
  if (opened_)
    Write(errors_, line);
  else if (errors_path_)
    early_errors_.emplace_back(line);
  shown_.AppendError(line);
}

void SavingView::SetFilesText(std::string_view text) {
  if (!opened_) OpenFiles();
  shown_.SetFilesText(text);
}

void SavingView::OpenFiles() {
  opened_ = true;
  Open(protocol_, protocol_path_);
  Open(errors_, errors_path_);
  for (const std::string& line : early_protocol_) Write(protocol_, line);
  for (const std::string& line : early_errors_) Write(errors_, line);
  early_protocol_.clear();
  early_errors_.clear();
}

void SavingView::Finish() {
  if (!opened_) {
    // A run that never built its list: the failure is reported with the others.
    try {
      OpenFiles();
    } catch (const OutputError& e) {
      failures_.push_back(e.what());
    }
  }
  Close(protocol_);
  Close(errors_);
}

void SavingView::Open(std::unique_ptr<engine::ProtocolWriter>& file,
                      const std::optional<std::string>& path) {
  if (!path) return;
  try {
    file = std::make_unique<engine::ProtocolWriter>(*path);
  } catch (const std::exception& e) {
    // Still set-up: the worker does not exist yet, and no data file has been opened.
    throw OutputError(e.what());
  }
}

void SavingView::Write(std::unique_ptr<engine::ProtocolWriter>& file, std::string_view line) {
  if (!file) return;
  try {
    file->Append(line);
  } catch (const std::exception& e) {
    failures_.push_back(e.what());
    file.reset();
  }
}

void SavingView::Close(std::unique_ptr<engine::ProtocolWriter>& file) {
  if (!file) return;
  try {
    file->Finish();
  } catch (const std::exception& e) {
    failures_.push_back(e.what());
  }
  file.reset();
}

}  // namespace cli
