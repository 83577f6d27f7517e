// A RunView that keeps what it is shown: the protocol, the error list, the labels, the gauges,
// the controls' state and the files' reports, as a window would hold them in its controls.
// The command line builds on it; tests read it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/run_view.h"

namespace engine {

struct GaugeState {
  bool visible = false;
  int32_t progress = 0;
  int32_t maximum = 100;
};

class RecordingView : public RunView {
 public:
  void AppendProtocol(std::string_view line) override { protocol.emplace_back(line); }
  void AppendError(std::string_view line) override { errors.emplace_back(line); }
  void ClearProtocol() override { protocol.clear(); }
  void ClearErrors() override { errors.clear(); }
  void SetFilesText(std::string_view text) override { files_text = text; }
  void SetSizeText(std::string_view text) override { size_text = text; }
  void SetReadErrorsText(std::string_view text) override { read_errors_text = text; }
  void SetLogicalErrorsText(std::string_view text) override { logical_errors_text = text; }
  void SetGaugeVisible(Gauge gauge, bool visible) override { Of(gauge).visible = visible; }
  void SetGaugeProgress(Gauge gauge, int32_t position) override { Of(gauge).progress = position; }
  void SetGaugeMaxValue(Gauge gauge, int32_t maximum) override { Of(gauge).maximum = maximum; }
  void SetRunning(bool is_running) override { running = is_running; }
  void RestoreHeight() override { ++height_restores; }
  void FileChecked(const FileReport& report) override { reports.push_back(report); }

  GaugeState& Of(Gauge gauge) { return gauge == Gauge::kFile ? file_gauge : all_gauge; }

  std::vector<std::string> protocol;  // code page 1251
  std::vector<std::string> errors;
  std::string files_text, size_text, read_errors_text, logical_errors_text;
  GaugeState file_gauge, all_gauge;
  bool running = false;
  int height_restores = 0;
  std::vector<FileReport> reports;  // one per file checked, in order
};

}  // namespace engine
