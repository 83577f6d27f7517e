// The command line's front end: prints protocol lines to standard output as they are posted
// (all of them, or only those that matter for errors), and draws the two gauges as a progress
// bar on standard error. It keeps no line: a run's memory does not grow with its protocol.
#pragma once

#include <cstdio>
#include <string>

#include "cli/terminal_text.h"
#include "engine/protocol_filter.h"
#include "engine/recording_view.h"
#include "engine/run_view.h"

namespace cli {

class TerminalView final : public engine::RunView {
 public:
  // `errors_only`: print the protocol reduced as KeepOnlyErrors reduces it. `progress`: draw
  // the bar (a terminal). `terminal_output`: standard output is a terminal: each line is
  // flushed as it comes, and control bytes are printed as VisibleControls does. Elsewhere (a
  // pipe, a log file) the lines keep every byte, as a saved protocol does, and go out in
  // blocks: before each file's report, when a file is checked, at Flush and at End, so that
  // the worker does not wait for one write per line.
  TerminalView(TerminalText text, bool errors_only, bool progress, bool terminal_output);
  ~TerminalView() override;

  void AppendProtocol(std::string_view line) override;
  void AppendError(std::string_view) override {}
  void ClearProtocol() override {}
  void ClearErrors() override {}
  void SetFilesText(std::string_view) override {}
  void SetSizeText(std::string_view) override {}
  void SetReadErrorsText(std::string_view) override {}
  void SetLogicalErrorsText(std::string_view) override {}
  void SetGaugeVisible(engine::Gauge gauge, bool visible) override;
  void SetGaugeProgress(engine::Gauge gauge, int32_t position) override;
  void SetGaugeMaxValue(engine::Gauge gauge, int32_t maximum) override;
  // With several workers the bar shows the bytes of the files done and the files in work.
  void SetParallelProgress(uint64_t bytes_done, uint64_t total_bytes,
                           uint32_t files_in_work) override;
  void SetRunning(bool) override {}
  void RestoreHeight() override {}

  void FileChecked(const engine::FileReport&) override { Flush(); }

  // Writes out the lines printed so far (at a stop, say).
  void Flush();

  // The protocol has ended: the reduced protocol's last line is judged, and every line
  // written out.
  void End();

  // Standard output could not be written.
  bool OutputFailed() const { return output_failed_; }

 private:
  engine::GaugeState& Of(engine::Gauge gauge) {
    return gauge == engine::Gauge::kFile ? file_gauge_ : all_gauge_;
  }
  void PrintLine(std::string_view cp1251);
  void DrawBar();
  void EraseBar();

  TerminalText text_;
  bool errors_only_;
  bool progress_;
  bool terminal_output_;
  engine::ErrorsOnlyFilter filter_;
  engine::GaugeState file_gauge_, all_gauge_;
  bool parallel_ = false;
  uint64_t bytes_done_ = 0, total_bytes_ = 0;
  uint32_t files_in_work_ = 0;
  bool bar_shown_ = false;
  std::string last_bar_;
  std::string out_;  // the line being printed, kept for its buffer
  bool output_failed_ = false;
};

}  // namespace cli
