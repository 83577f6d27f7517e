// btrcheck: one check of a directory's Btrieve files from the command line, run exactly as
// the window runs it after its start button, with the protocol on standard output.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "btrfile/default_engine.h"
#include "btrieve/engine_api.h"
#include "btrieve/vendor_library.h"
#include "cli/options.h"
#include "cli/outputs.h"
#include "cli/saving_view.h"
#include "cli/terminal_text.h"
#include "cli/terminal_view.h"
#include "engine/check_control.h"
#include "engine/file_list.h"
#include "engine/output_guard.h"
#include "platform/handover.h"
#include "platform/os_path.h"
#include "platform/regional.h"
#include "platform/standard_streams.h"

namespace {

constexpr int kExitClean = 0;
constexpr int kExitErrorsFound = 1;
constexpr int kExitSetUp = 2;
constexpr int kExitIncomplete = 3;     // more matching entries than the list holds
constexpr int kExitStoppedBase = 128;  // plus the signal that stopped the run

// The signal that asked the run to stop (SIGINT, SIGTERM or SIGHUP), 0 for none. Set by the
// handler, looked at by the main thread while it serves hand-overs.
std::atomic<int> stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void OnStopSignal(int signal_number) {
  stop_signal.store(signal_number);
}

// Ctrl-C, a kill and a closed terminal all stop the check as the stop button does: the
// current pass ends, the summary is posted and the files asked for are saved. The program
// then exits as a program stopped by that signal does, with 128 + its number.
void CatchStopSignals() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // A second signal ends the program at once, as one would expect of a batch tool.
  action.sa_flags = SA_RESETHAND;
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP})
    sigaction(signal_number, &action, nullptr);
  // A reader that goes away (btrcheck | head) shows as a failed write, not as a kill: the
  // files asked for with --save and --errors are still written.
  signal(SIGPIPE, SIG_IGN);
}

int SetUpError(const std::string& message) {
  std::fprintf(stderr, "btrcheck: %s\n", message.c_str());
  return kExitSetUp;
}

// Why the directory at `os_path` (shown as `shown`) cannot be listed; empty when it can.
std::string DirectoryProblem(const std::string& os_path, const std::string& shown) {
  struct stat st {};
  if (::stat(os_path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return "no directory " + shown;
    return "cannot read directory " + shown + ": " + std::strerror(errno);
  }
  if (!S_ISDIR(st.st_mode)) return "no directory " + shown;
  DIR* dir = ::opendir(os_path.c_str());
  if (dir == nullptr) return "cannot read directory " + shown + ": " + std::strerror(errno);
  // Reading, not only opening, fails on some file systems; an entry is enough to tell.
  errno = 0;
  const bool read_failed = ::readdir(dir) == nullptr && errno != 0;
  const int error = errno;
  ::closedir(dir);
  if (read_failed) return "cannot read directory " + shown + ": " + std::strerror(error);
  return "";
}

// Whether two output paths lead to one file: the same file when it exists, else the same path
// once made absolute and normal.
bool SameOutput(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  std::error_code ignored;
  return std::filesystem::absolute(a, ignored).lexically_normal() ==
         std::filesystem::absolute(b, ignored).lexically_normal();
}

// Whether the run met an error: a count, or a file's failure flag.
bool ErrorsFound(const engine::JobState& job) {
  if (job.ReadErrors != 0 || job.LogicalErrors != 0) return true;
  for (std::size_t i = 0; i < job.FileCount; ++i)
    if (job.FileFailed[i]) return true;
  return false;
}

// Makes an engine the current one while it lives: the vendor's library when one was given,
// else our own.
class EngineInUse {
 public:
  explicit EngineInUse(btr::Engine* engine) { btr::SetCurrentEngine(engine); }
  ~EngineInUse() { btr::SetCurrentEngine(nullptr); }
  EngineInUse(const EngineInUse&) = delete;
  EngineInUse& operator=(const EngineInUse&) = delete;
};

int Run(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  const cli::TerminalText text = cli::TerminalText::FromLocale();

  cli::CliOptions options;
  try {
    options = cli::ParseOptions(argc, argv);
  } catch (const cli::UsageError& e) {
    std::fprintf(stderr, "btrcheck: %s (see btrcheck --help)\n", e.what());
    return kExitSetUp;
  }
  if (options.help) {
    std::fputs(cli::HelpText().c_str(), stdout);
    return kExitClean;
  }
  if (options.version) {
    std::fputs(cli::VersionText().c_str(), stdout);
    return kExitClean;
  }
  if (options.owner_file) {
    try {
      options.settings.Owner = text.In(cli::ReadOwnerFile(*options.owner_file));
    } catch (const std::exception& e) {
      return SetUpError(e.what());
    }
    if (options.settings.Owner.size() > cli::kMaxOwnerLength) return SetUpError(cli::kOwnerTooLong);
  }
  std::unique_ptr<btr::VendorLibraryEngine> vendor;
  if (options.engine_library) {
    try {
      vendor = std::make_unique<btr::VendorLibraryEngine>(*options.engine_library);
    } catch (const std::exception& e) {
      return SetUpError(e.what());
    }
  }
  const EngineInUse engine_in_use(vendor ? vendor.get() : &btrfile::DefaultEngine());

  // A directory that is not there, or cannot be read, or holds nothing the mask matches would
  // list no files and pass for a clean check.
  const std::string path = text.In(options.directory);
  const std::string mask = text.In(options.mask);
  if (const std::string problem = DirectoryProblem(plat::OsPath(path), options.directory);
      !problem.empty())
    return SetUpError(problem);
  auto job = std::make_unique<engine::JobState>();
  engine::GetFiles(*job, path, mask);
  if (job->FileCount == 0)
    return SetUpError("no file in " + options.directory + " matches " + options.mask);

  // Every output of the run, judged before the first data file is opened: one that cannot be
  // made would otherwise be found only after the whole check. An option that names an output
  // joins the list here with one line.
  std::vector<cli::Output> outputs;
  if (options.save_path) outputs.push_back({"--save", *options.save_path});
  if (options.errors_path) outputs.push_back({"--errors", *options.errors_path});
  // They are judged against the list the run is about to check, before anything is written:
  // a protocol saved over a data file would destroy what is being checked.
  for (const cli::Output& output : outputs)
    if (engine::WritesOverDataFile(output.path, path, *job))
      return SetUpError("refusing to write the protocol over a data file: " + output.path);
  if (const std::string problem = cli::FirstOutputProblem(outputs); !problem.empty())
    return SetUpError(problem);
  // Written at once through two descriptors, one file would hold pieces of both.
  if (options.save_path && options.errors_path &&
      SameOutput(*options.save_path, *options.errors_path))
    return SetUpError("--save and --errors name the same file: " + *options.errors_path);

  // Every line goes to its outputs as it is posted, and none is kept: memory stays flat
  // however many findings the run has.
  cli::TerminalView terminal(text, options.errors_only, isatty(STDERR_FILENO) == 1,
                             isatty(STDOUT_FILENO) == 1);
  cli::SavingView view(terminal, options.save_path, options.errors_path);
  plat::HandoverQueue handover;
  const plat::LocaleRegionalFormats regional;
  CatchStopSignals();

  std::unique_ptr<engine::MyThread> worker;
  try {
    worker = engine::StartRun(options.settings, *job, path, mask, view, handover, regional);
  } catch (const cli::OutputError& e) {
    return SetUpError(e.what());  // the outputs are made before the worker exists
  }
  if (job->FilesLeftOut > 0)
    std::fprintf(stderr,
                 "btrcheck: %u more matching entries left out: the list holds %zu; the check "
                 "is incomplete\n",
                 job->FilesLeftOut, engine::kMaxFiles);
  // With nobody left to read the protocol and no file to save it in, the rest of the check
  // would be for nothing.
  const bool files_asked = options.save_path || options.errors_path;
  handover.ServeUntil([&] {
    if ((stop_signal.load() != 0 || (terminal.OutputFailed() && !files_asked)) &&
        !worker->Terminated())
      worker->Terminate();
    return worker->Finished();
  });
  worker->WaitFor();
  terminal.End();
  view.Finish();
  for (const std::string& failure : view.Failures()) SetUpError(failure);
  if (worker->FatalException()) {
    try {
      std::rethrow_exception(worker->FatalException());
    } catch (const std::exception& e) {
      return SetUpError(std::string("the check failed: ") + e.what());
    } catch (...) {
      return SetUpError("the check failed");
    }
  }
  worker.reset();

  // Entries left out of the list were not checked: the run cannot pass for a whole check.
  int status = job->FilesLeftOut > 0 ? kExitIncomplete
               : ErrorsFound(*job)   ? kExitErrorsFound
                                     : kExitClean;
  if (!view.Failures().empty()) status = kExitSetUp;
  if (std::fflush(stdout) != 0 || terminal.OutputFailed())
    status = SetUpError("cannot write the protocol to standard output");
  // A stopped run is no whole check, whatever it found: it says so last.
  if (const int signal_number = stop_signal.load(); signal_number != 0) {
    std::fputs("btrcheck: stopped\n", stderr);
    status = kExitStoppedBase + signal_number;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is opened: a closed standard stream would hand its descriptor to the
  // saved protocol, and the terminal's lines would go into it.
  if (!plat::OpenClosedStandardStreams()) return kExitSetUp;
  return Run(argc, argv);
}
