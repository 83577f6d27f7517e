// The check engine over a 500 MB 6.x file: a whole run in physical order with the key-field
// checks on and the protocol going to a file, timed against reading the file with cat; and
// how soon a stop request ends a run that is under way. A bare physical pass through the record
// reader is timed beside them, to tell the engine's own cost from the reading below it.
//
//   check_run_bench [DIRECTORY]   (default /tmp/btrcheck-bench; the file is written once)
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_files.h"
#include "btrieve/mybti.h"
#include "engine/check_control.h"
#include "engine/recording_view.h"
#include "platform/handover.h"
#include "platform/regional.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kRecords = 1300000;  // about 500 MB in 4096-byte pages
constexpr uint64_t kMinFileSize = 500ull * 1000 * 1000;
constexpr const char* kFileName = "big-400.dbt";

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The front end of the benchmark: the protocol goes to a file as it is posted.
class FileView final : public engine::RecordingView {
 public:
  explicit FileView(const std::string& path) : out_(path, std::ios::binary) {}
  void AppendProtocol(std::string_view line) override {
    out_ << line << "\r\n";
    out_.flush();
  }
  void SetGaugeProgress(engine::Gauge gauge, int32_t position) override {
    RecordingView::SetGaugeProgress(gauge, position);
    if (gauge == engine::Gauge::kFile && position > 0) reading = true;
  }
  bool reading = false;

 private:
  std::ofstream out_;
};

struct RunFigures {
  double seconds = 0;
  double stop_seconds = -1;  // from Terminate to the end of the body, when stopped
  uint16_t read_errors = 0, logical_errors = 0;
};

// One run over `dir`; with `stop_after` > 0 the stop is requested that long after the first
// records have been read.
RunFigures CheckRun(const std::string& dir, const std::string& protocol, double stop_after) {
  engine::CheckSettings settings;  // physical order, key-field checks on
  auto job = std::make_unique<engine::JobState>();
  FileView view(protocol);
  plat::HandoverQueue handover;
  const plat::FixedRegionalFormats regional("dd.mm.yyyy", '.', "hh:nn:ss", ':');
  RunFigures figures;
  const auto start = Clock::now();
  auto worker = engine::StartRun(settings, *job, dir, "*.dbt", view, handover, regional);
  if (stop_after > 0) {
    handover.ServeUntil([&] { return view.reading || worker->Finished(); });
    const auto until = Clock::now() + std::chrono::duration<double>(stop_after);
    while (Clock::now() < until && !worker->Finished())
      handover.ServeOne(std::chrono::milliseconds(5));
    const auto stop = Clock::now();
    worker->Terminate();
    worker->WaitFor();
    figures.stop_seconds = Seconds(Clock::now() - stop);
  } else {
    worker->WaitFor();
  }
  figures.seconds = Seconds(Clock::now() - start);
  figures.read_errors = job->ReadErrors;
  figures.logical_errors = job->LogicalErrors;
  return figures;
}

double TimeCat(const std::string& path) {
  const std::string command = "cat '" + path + "' > /dev/null";
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "cat failed\n");
  return Seconds(Clock::now() - start);
}

// A physical pass through the record reader alone, with nothing of the engine above it: what
// is left of a run beyond this is the engine's own work.
double TimeBarePass(const std::string& path) {
  const auto start = Clock::now();
  try {
    btr::TMyBTI reader;
    reader.FileName = path;
    reader.OpenMode = -2;  // read-only
    reader.Physical = true;
    reader.Open();
    while (reader.ReadNext()) {
    }
    reader.Close();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bare pass failed: %s\n", e.what());
  }
  return Seconds(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "/tmp/btrcheck-bench";
  std::filesystem::create_directories(dir);
  const std::string file = dir + "/" + kFileName;
  if (!bench::EnsureFile(file, kRecords, kMinFileSize)) return 1;
  const std::string protocol = dir + "/protocol.txt";

  TimeCat(file);  // warm-up: both readings find the file in the page cache
  const double cat = TimeCat(file);
  const RunFigures run = CheckRun(dir, protocol, 0);
  const double bare = TimeBarePass(file);
  const double ratio = run.seconds / cat;
  std::printf("cat:                 %.3f s\n", cat);
  std::printf("btrcheck run:        %.3f s (read errors %u, logical errors %u)\n", run.seconds,
              run.read_errors, run.logical_errors);
  std::printf("run / cat:           %.2f (goal: at most 2) %s\n", ratio,
              ratio <= 2 ? "met" : "NOT MET");
  std::printf("bare physical pass:  %.3f s (run / pass %.2f, pass / cat %.2f)\n", bare,
              run.seconds / bare, bare / cat);

  const RunFigures stopped = CheckRun(dir, protocol, 0.3);
  std::printf("stop to end of run:  %.4f s (goal: at most 0.1) %s\n", stopped.stop_seconds,
              stopped.stop_seconds <= 0.1 ? "met" : "NOT MET");
  return 0;
}
