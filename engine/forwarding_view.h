// A front end in front of another one: every call goes on to the front end it wraps. Front
// ends that add outputs of their own (saved files, reports) derive from it and take the calls
// they need.
#pragma once

#include "engine/run_view.h"

namespace engine {

class ForwardingView : public RunView {
 public:
  explicit ForwardingView(RunView& shown) : shown_(shown) {}

  void AppendProtocol(std::string_view line) override { shown_.AppendProtocol(line); }
  void AppendError(std::string_view line) override { shown_.AppendError(line); }
  void ClearProtocol() override { shown_.ClearProtocol(); }
  void ClearErrors() override { shown_.ClearErrors(); }
  void SetFilesText(std::string_view text) override { shown_.SetFilesText(text); }
  void SetSizeText(std::string_view text) override { shown_.SetSizeText(text); }
  void SetReadErrorsText(std::string_view text) override { shown_.SetReadErrorsText(text); }
  void SetLogicalErrorsText(std::string_view text) override { shown_.SetLogicalErrorsText(text); }
  void SetGaugeVisible(Gauge gauge, bool visible) override {
    shown_.SetGaugeVisible(gauge, visible);
  }
  void SetGaugeProgress(Gauge gauge, int32_t position) override {
    shown_.SetGaugeProgress(gauge, position);
  }
  void SetGaugeMaxValue(Gauge gauge, int32_t maximum) override {
    shown_.SetGaugeMaxValue(gauge, maximum);
  }
  void SetParallelProgress(uint64_t bytes_done, uint64_t total_bytes,
                           uint32_t files_in_work) override {
    shown_.SetParallelProgress(bytes_done, total_bytes, files_in_work);
  }
  void SetRunning(bool running) override { shown_.SetRunning(running); }
  void RestoreHeight() override { shown_.RestoreHeight(); }
  void RunFailed(std::string_view reason) override { shown_.RunFailed(reason); }
  void FileChecked(const FileReport& report) override { shown_.FileChecked(report); }

 protected:
  RunView& shown_;
};

}  // namespace engine
