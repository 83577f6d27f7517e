// The window's run against the command line's: a check of the 500 MB benchmark file and one
// of a file that posts 100 000 protocol lines (one logical error per record), each run by the
// window on the offscreen platform and by build/btrcheck with its output to /dev/null. During
// the window's runs a 10 ms timer measures the longest time the window thread went without
// handling its events; after the 100 000 lines the window's resident memory is read.
//
//   window_bench [DIRECTORY]   (default /tmp/btrcheck-bench; files are written once)
//
// Goals: the big file at most 1.2 times the command line's time, the 100 000 lines at most 3
// times, no gap above 100 ms.
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_files.h"
#include "btrfile/default_engine.h"
#include "ui/form1.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kErrorRecords = 100000;
constexpr int kRounds = 5;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The file of 100 000 records whose DATE key holds day 0: one finding, one line, per record.
bool EnsureErrorFile(const std::string& path) {
  if (std::filesystem::exists(path)) return true;
  btrtest::FileSpec spec;
  spec.format = btrtest::Format::k60;
  spec.page_size = 4096;
  spec.record_length = bench::kRecordLength;
  btrtest::SegmentSpec date;
  date.offset = 0, date.length = 4, date.flags = 0x0100 | 0x0001, date.type = 3;
  spec.keys = {btrtest::KeySpec{{date}}};
  const auto source = [](uint64_t i, std::vector<uint8_t>& r) {
    if (i >= kErrorRecords) return false;
    bench::MakeRecord(i, r);
    r[0] = 0;  // day 0
    return true;
  };
  std::string error;
  if (!btrtest::WriteBtrieveFile(path, spec, source, nullptr, &error)) {
    std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), error.c_str());
    return false;
  }
  return true;
}

// build/btrcheck DIRECTORY with its output to /dev/null; the wall time of the whole process.
double CommandLineRun(const std::string& directory) {
  const std::string program = BTRCHECK_BINARY_DIR "/btrcheck";
  const auto start = Clock::now();
  std::fflush(stdout);  // the child would write what is buffered again
  const pid_t pid = fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    execl(program.c_str(), program.c_str(), "--mask", "*", directory.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds = Seconds(Clock::now() - start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1)
    std::fprintf(stderr, "btrcheck failed on %s\n", directory.c_str());
  return seconds;
}

// Ends the loop when the watched button is disabled.
class EndWatch final : public QObject {
 public:
  explicit EndWatch(QEventLoop& loop) : loop_(loop) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::EnabledChange && !static_cast<QWidget*>(watched)->isEnabled())
      loop_.quit();
    return false;
  }

 private:
  QEventLoop& loop_;
};

struct WindowRun {
  double seconds = 0;
  double longest_gap_ms = 0;
  int lines = 0;
};

// One run from the start button to the end of the summary, the window's event loop running.
WindowRun RunInWindow(TForm1& form) {
  WindowRun result;
  QEventLoop loop;
  QTimer ticks;
  ticks.setInterval(10);
  ticks.setTimerType(Qt::PreciseTimer);
  auto last = Clock::now();
  QObject::connect(&ticks, &QTimer::timeout, [&] {
    const auto now = Clock::now();
    result.longest_gap_ms = std::max(result.longest_gap_ms, Seconds(now - last) * 1000);
    last = now;
  });
  // The end of the run, seen at once: the stop button is disabled by the summary.
  EndWatch end_watch(loop);
  form.BStop->installEventFilter(&end_watch);
  const auto start = Clock::now();
  form.BStartClick();
  last = Clock::now();
  ticks.start();
  loop.exec();
  result.seconds = Seconds(Clock::now() - start);
  result.lines = form.MResult->LineCount();
  return result;
}

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
    status.ignore(1 << 12, '\n');
  }
  return -1;
}

struct Case {
  const char* name;
  std::string directory;
  double goal;  // the window's time over the command line's, at most
};

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const std::string base = argc > 1 ? argv[1] : "/tmp/btrcheck-bench";
  std::filesystem::create_directories(base + "/big");
  std::filesystem::create_directories(base + "/window-errors");
  if (!bench::EnsureFile(base + "/big/big-400.dbt", 1300000, 500ull * 1000 * 1000)) return 1;
  if (!EnsureErrorFile(base + "/window-errors/errors.dbt")) return 1;
  btr::SetCurrentEngine(&btrfile::DefaultEngine());

  const Case cases[] = {{"500 MB file", base + "/big", 1.2},
                        {"100 000 lines", base + "/window-errors", 3.0}};
  bool met = true;
  for (const Case& c : cases) {
    std::vector<double> cli_times, window_times;
    WindowRun window;
    double longest_gap = 0;
    // A window of its own for each round: the command line, too, starts with no protocol.
    std::unique_ptr<TForm1> form;
    for (int round = 0; round < kRounds; ++round) {
      cli_times.push_back(CommandLineRun(c.directory));
      form = std::make_unique<TForm1>(
          TForm1::StartTexts{QString::fromStdString(c.directory), QStringLiteral("*")});
      form->show();
      QApplication::processEvents();
      window = RunInWindow(*form);
      window_times.push_back(window.seconds);
      longest_gap = std::max(longest_gap, window.longest_gap_ms);
    }
    std::sort(cli_times.begin(), cli_times.end());
    std::sort(window_times.begin(), window_times.end());
    const double cli = cli_times[kRounds / 2], win = window_times[kRounds / 2];
    const double ratio = win / cli;
    std::printf(
        "%s: command line %.3f s, window %.3f s (medians of %d), ratio %.2f (goal %.1f);"
        " longest gap between 10 ms ticks %.1f ms (goal 100); %d protocol lines\n",
        c.name, cli, win, kRounds, ratio, c.goal, longest_gap, window.lines);
    if (c.goal == 3.0) {
      // Both views holding every line: the error list on its hidden page takes its lines
      // after the run, a slice at a time.
      const int errors = form->MError->LineCount();
      std::printf("  resident memory of the window with %d protocol and %d error lines: %ld KiB\n",
                  window.lines, errors, ResidentKiB());
    }
    met = met && ratio <= c.goal && longest_gap <= 100;
  }
  std::printf("%s\n", met ? "all goals met" : "a goal is missed");
  return met ? 0 : 1;
}
