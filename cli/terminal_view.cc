// TerminalView: printing the protocol and drawing the progress bar.
#include "cli/terminal_view.h"

#include <algorithm>
#include <string>

#include "platform/cp1251.h"

namespace cli {
namespace {

using plat::operator""_cp;

constexpr int kBarWidth = 30;

// A gauge's share in percent, kept within 0..100 as a gauge keeps its position.
int Percent(const engine::GaugeState& g) {
  if (g.maximum <= 0) return g.progress > 0 ? 100 : 0;
  const double share = 100.0 * std::clamp(g.progress, 0, g.maximum) / g.maximum;
  return static_cast<int>(share);
}

}  // namespace

TerminalView::TerminalView(TerminalText text, bool errors_only, bool progress, bool terminal_output)
    : text_(text),
      errors_only_(errors_only),
      progress_(progress),
      terminal_output_(terminal_output),
      filter_([this](std::string_view line) { PrintLine(line); }) {}

TerminalView::~TerminalView() {
  EraseBar();
}

void TerminalView::AppendProtocol(std::string_view line) {
  if (errors_only_)
    filter_.Add(line);
  else
    PrintLine(line);
}

void TerminalView::End() {
  if (errors_only_) filter_.End();
  Flush();
}

void TerminalView::Flush() {
  if (std::fflush(stdout) != 0) output_failed_ = true;
}

void TerminalView::PrintLine(std::string_view cp1251) {
  // The bar shares the terminal with the lines: it goes away for the line and comes back.
  const bool redraw = bar_shown_;
  EraseBar();
  // A pipe or a log still follows the check file by file: what the files before have
  // printed goes out when the next one's report begins.
  if (!terminal_output_ && cp1251.starts_with("Обрабатываю файл"_cp)) Flush();
  out_ = text_.Out(terminal_output_ ? VisibleControls(cp1251) : std::string(cp1251));
  out_ += '\n';
  if (std::fwrite(out_.data(), 1, out_.size(), stdout) != out_.size()) output_failed_ = true;
  // At a terminal each line appears as it comes; lines come per file and per error, not per
  // record.
  if (terminal_output_) Flush();
  if (redraw) DrawBar();
}

void TerminalView::SetGaugeVisible(engine::Gauge gauge, bool visible) {
  Of(gauge).visible = visible;
  if (visible)
    DrawBar();
  else
    EraseBar();
}

void TerminalView::SetGaugeProgress(engine::Gauge gauge, int32_t position) {
  Of(gauge).progress = position;
  DrawBar();
}

void TerminalView::SetGaugeMaxValue(engine::Gauge gauge, int32_t maximum) {
  Of(gauge).maximum = maximum;
  DrawBar();
}

void TerminalView::SetParallelProgress(uint64_t bytes_done, uint64_t total_bytes,
                                       uint32_t files_in_work) {
  parallel_ = true;
  bytes_done_ = bytes_done;
  total_bytes_ = total_bytes;
  files_in_work_ = files_in_work;
  DrawBar();
}

void TerminalView::DrawBar() {
  if (!progress_ || !all_gauge_.visible) return;
  const int all =
      parallel_ ? (total_bytes_ == 0 ? 0
                                     : static_cast<int>(100.0 * static_cast<double>(bytes_done_) /
                                                        static_cast<double>(total_bytes_)))
                : Percent(all_gauge_);
  const int filled = std::clamp(all, 0, 100) * kBarWidth / 100;
  std::string bar = "\r[" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + "] " +
                    std::to_string(all) + "%";
  if (parallel_)
    bar += "  " + std::to_string(bytes_done_ >> 20) + " of " + std::to_string(total_bytes_ >> 20) +
           " MiB, " + std::to_string(files_in_work_) + " files in work";
  else
    bar += "  file " + std::to_string(Percent(file_gauge_)) + "%";
  if (bar_shown_ && bar == last_bar_) return;
  std::fputs("\r\033[K", stderr);
  std::fputs(bar.c_str(), stderr);
  std::fflush(stderr);
  last_bar_ = std::move(bar);
  bar_shown_ = true;
}

void TerminalView::EraseBar() {
  if (!bar_shown_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  bar_shown_ = false;
  last_bar_.clear();
}

}  // namespace cli
