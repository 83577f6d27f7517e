// What a front end offers to a check run: the protocol and the error list, the label texts,
// the two gauges, the state of its controls and its height.
//
// Every call comes on the front-end thread, through a hand-over from the worker (or from the
// start and stop helpers of check_control.h). A window implements it with its controls; the
// command line prints and keeps the lines. Texts are code page 1251.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/file_report.h"

namespace engine {

enum class Gauge {
  kFile,  // progress within the current read pass
  kAll,   // progress over the whole run, 0..100
};

class RunView {
 public:
  virtual ~RunView() = default;

  // The protocol (the window's MResult) and the error list (its MError).
  virtual void AppendProtocol(std::string_view line) = 0;
  virtual void AppendError(std::string_view line) = 0;
  virtual void ClearProtocol() = 0;
  virtual void ClearErrors() = 0;

  // The labels of the file list and of the two error counters.
  virtual void SetFilesText(std::string_view text) = 0;
  virtual void SetSizeText(std::string_view text) = 0;
  virtual void SetReadErrorsText(std::string_view text) = 0;
  virtual void SetLogicalErrorsText(std::string_view text) = 0;

  // The gauges. A gauge keeps its position within 0..maximum; the kAll maximum is 100.
  virtual void SetGaugeVisible(Gauge gauge, bool visible) = 0;
  virtual void SetGaugeProgress(Gauge gauge, int32_t position) = 0;
  virtual void SetGaugeMaxValue(Gauge gauge, int32_t maximum) = 0;

  // Running: start disabled, stop enabled, options, path and mask disabled. Idle: the reverse.
  virtual void SetRunning(bool running) = 0;

  // The end of a run gives the front end back the height it had when the run started.
  virtual void RestoreHeight() = 0;

  // The run could not go on: something failed that no file check catches (`reason`, code
  // page 1251). The run's controls go back to idle next, without a summary. A window tells the
  // operator; the command line reports the worker's exception itself.
  virtual void RunFailed(std::string_view reason) { static_cast<void>(reason); }

  // A run with several workers (--jobs): the sizes of the files done, of all files, and the
  // number of files being checked. The gauges still follow the files in list order, as their
  // calls are handed on; a front end may show this instead.
  virtual void SetParallelProgress(uint64_t bytes_done, uint64_t total_bytes,
                                   uint32_t files_in_work) {
    static_cast<void>(bytes_done), static_cast<void>(total_bytes), static_cast<void>(files_in_work);
  }

  // One file's check is done: what it found, as data (file_report.h), after the file's last
  // protocol line. Only front ends that write reports for machines take it.
  virtual void FileChecked(const FileReport& report) { static_cast<void>(report); }
};

}  // namespace engine
