// The command line's front end: keeps what the run shows, prints protocol lines to standard
// output as they are posted, and draws the two gauges as a progress bar on standard error.
#pragma once

#include <cstdio>

#include "cli/terminal_text.h"
#include "engine/recording_view.h"

namespace cli {

class TerminalView final : public engine::RecordingView {
 public:
  // `print_lines`: print each protocol line as posted. `progress`: draw the bar (a terminal).
  // `show_controls`: print control bytes as VisibleControls does (standard output is a
  // terminal); elsewhere the lines keep every byte, as a saved protocol does.
  TerminalView(TerminalText text, bool print_lines, bool progress, bool show_controls);
  ~TerminalView() override;

  void AppendProtocol(std::string_view line) override;
  void SetGaugeVisible(engine::Gauge gauge, bool visible) override;
  void SetGaugeProgress(engine::Gauge gauge, int32_t position) override;
  void SetGaugeMaxValue(engine::Gauge gauge, int32_t maximum) override;

  // Prints lines to standard output (the reduced protocol of --errors-only).
  void Print(const std::vector<std::string>& lines);

  // Standard output could not be written.
  bool OutputFailed() const { return output_failed_; }

 private:
  void PrintLine(std::string_view cp1251);
  void DrawBar();
  void EraseBar();

  TerminalText text_;
  bool print_lines_;
  bool progress_;
  bool show_controls_;
  bool bar_shown_ = false;
  std::string last_bar_;
  bool output_failed_ = false;
};

}  // namespace cli
