// SavingView: the protocol and the error list into their files as the lines come.
#include "cli/saving_view.h"

#include <exception>

namespace cli {

SavingView::SavingView(engine::RunView& shown, const std::optional<std::string>& protocol_path,
                       const std::optional<std::string>& errors_path)
    : shown_(shown) {
  Open(protocol_, protocol_path);
  Open(errors_, errors_path);
}

void SavingView::AppendProtocol(std::string_view line) {
  Write(protocol_, line);
  shown_.AppendProtocol(line);
}

void SavingView::AppendError(std::string_view line) {
  Write(errors_, line);
  shown_.AppendError(line);
}

void SavingView::Finish() {
  Close(protocol_);
  Close(errors_);
}

void SavingView::Open(std::unique_ptr<engine::ProtocolWriter>& file,
                      const std::optional<std::string>& path) {
  if (!path) return;
  try {
    file = std::make_unique<engine::ProtocolWriter>(*path);
  } catch (const std::exception& e) {
    failures_.push_back(e.what());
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
