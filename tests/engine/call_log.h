// A front end for tests that compare runs: keeps every line and every change of what it shows,
// in order, and the figures of every file's report.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/file_report.h"
#include "engine/recording_view.h"

namespace enginetest {

// Keeps every line and every change of what the front end shows, in order. Gauges and labels
// are logged as the state they leave: a worker may set a gauge to the value it holds already.
class CallLog final : public engine::RecordingView {
 public:
  void AppendProtocol(std::string_view line) override {
    RecordingView::AppendProtocol(line);
    log.push_back("P " + std::string(line));
  }
  void AppendError(std::string_view line) override {
    RecordingView::AppendError(line);
    log.push_back("E " + std::string(line));
  }
  void SetReadErrorsText(std::string_view text) override {
    RecordingView::SetReadErrorsText(text);
    Shown();
  }
  void SetLogicalErrorsText(std::string_view text) override {
    RecordingView::SetLogicalErrorsText(text);
    Shown();
  }
  void SetGaugeVisible(engine::Gauge gauge, bool visible) override {
    RecordingView::SetGaugeVisible(gauge, visible);
    Shown();
  }
  void SetGaugeProgress(engine::Gauge gauge, int32_t position) override {
    RecordingView::SetGaugeProgress(gauge, position);
    Shown();
  }
  void SetGaugeMaxValue(engine::Gauge gauge, int32_t maximum) override {
    RecordingView::SetGaugeMaxValue(gauge, maximum);
    Shown();
  }
  void SetRunning(bool is_running) override {
    RecordingView::SetRunning(is_running);
    Shown();
  }
  // A file's report by its figures: the records each pass read, where it failed, the findings.
  void FileChecked(const engine::FileReport& report) override {
    std::string r = "R " + report.path;
    for (const engine::PassReport& p : report.passes) {
      // The key of a physical pass is whatever the reader had selected: no report shows it.
      r += " pass " + (p.physical ? std::string("physical") : std::to_string(p.key)) + " " +
           std::to_string(p.records_read);
      if (p.read_error)
        r += " error " + std::to_string(p.read_error->record) + "/" +
             std::to_string(p.read_error->status);
    }
    for (const engine::LogicalErrorReport& e : report.logical_errors)
      r += " finding " + std::to_string(e.record) + "@" + std::to_string(e.offset);
    log.push_back(r);
  }

  std::vector<std::string> log;
  // False: only lines and reports are logged. (Several workers may set the gauges where one
  // would not have, at the first report of a pass read by a worker whose last task was
  // another: no front end of a parallel run shows them.)
  bool gauges = true;

 private:
  void Shown() {
    if (!gauges) return;
    const auto g = [](const engine::GaugeState& s) {
      return std::to_string(s.visible) + "/" + std::to_string(s.progress) + "/" +
             std::to_string(s.maximum);
    };
    std::string state = "S " + g(file_gauge) + " " + g(all_gauge) + " " + read_errors_text + " " +
                        logical_errors_text + " " + std::to_string(running);
    if (state != last_) log.push_back(state);
    last_ = state;
  }
  std::string last_;
};

}  // namespace enginetest
