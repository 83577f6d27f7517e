// btrcheck: one check of a directory's Btrieve files from the command line, run exactly as
// the window runs it after its start button, with the protocol on standard output.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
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
#include "cli/salvage_outputs.h"
#include "cli/saving_view.h"
#include "cli/terminal_text.h"
#include "cli/terminal_view.h"
#include "engine/check_control.h"
#include "engine/file_list.h"
#include "engine/output_guard.h"
#include "platform/direct_handover.h"
#include "platform/files.h"
#include "platform/mapped_file.h"
#include "platform/os_path.h"
#include "platform/regional.h"
#include "platform/standard_streams.h"
#include "platform/system.h"
#include "report/report_view.h"

namespace {

constexpr int kExitClean = 0;
constexpr int kExitErrorsFound = 1;
constexpr int kExitSetUp = 2;
constexpr int kExitIncomplete = 3;     // more matching entries than the list holds
constexpr int kExitStoppedBase = 128;  // plus the signal that stopped the run

// The buffer of standard output when it is no terminal.
constexpr std::size_t kOutputBlock = 64 * 1024;

// The signal that asked the run to stop (SIGINT, SIGTERM or SIGHUP; Ctrl-C and Ctrl-Break on
// Windows count as SIGINT), 0 for none. Set by the handler, looked at by the main thread while
// it serves hand-overs.
std::atomic<int> stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The hand-over the main thread waits in, woken by a stop so that it looks at once.
std::atomic<plat::DirectHandover*> stop_wakes{nullptr};

extern "C" void OnStopSignal(int signal_number) {
  stop_signal.store(signal_number);
  if (plat::DirectHandover* handover = stop_wakes.load()) handover->Wake();
}

// Ctrl-C, a kill and a closed terminal all stop the check as the stop button does: the
// current pass ends, the summary is posted and the files asked for are saved. The program
// then exits as a program stopped by that signal does, with 128 + its number.
void CatchStopSignals() {
  plat::CatchStopRequests(OnStopSignal);
}

int SetUpError(const std::string& message) {
  std::fprintf(stderr, "btrcheck: %s\n", message.c_str());
  return kExitSetUp;
}

// Why the directory at `os_path` (shown as `shown`) cannot be listed; empty when it can.
std::string DirectoryProblem(const std::string& os_path, const std::string& shown) {
  const int error = plat::DirectoryReadable(os_path);
  if (error == 0) return "";
  if (error == ENOENT || error == ENOTDIR) return "no directory " + shown;
  return "cannot read directory " + shown + ": " + plat::ErrorText(error);
}

// Whether two output paths lead to one file: the same file when it exists, else the same path
// once made absolute and normal.
bool SameOutput(const std::string& a, const std::string& b) {
  plat::FileStatus sa, sb;
  if (plat::StatusOf(a, sa) && plat::StatusOf(b, sb)) return plat::SameFile(sa, sb);
  std::error_code ignored;
  return std::filesystem::absolute(a, ignored).lexically_normal() ==
         std::filesystem::absolute(b, ignored).lexically_normal();
}

// What the reports for machines ask beyond the other outputs: the metrics are written into a
// temporary file beside their target, so its directory must take new files even when the
// target exists; and no output may name the file of another one (written at once through
// two descriptors, one file would hold pieces of both).
std::string ReportOutputsProblem(const cli::CliOptions& options) {
  if (options.metrics_path) {
    const std::filesystem::path target(*options.metrics_path);
    const cli::Output beside{"--metrics",
                             target.has_parent_path() ? target.parent_path().string() : ".",
                             cli::Output::Kind::kDirectory};
    if (std::string problem = cli::OutputProblem(beside); !problem.empty()) return problem;
  }
  struct Named {
    const char* option;
    const std::optional<std::string>* path;
  };
  const Named all[] = {{"--save", &options.save_path},
                       {"--errors", &options.errors_path},
                       {"--json", &options.json_path},
                       {"--metrics", &options.metrics_path}};
  for (std::size_t j = 2; j < std::size(all); ++j)  // --save and --errors are judged apart
    for (std::size_t i = 0; i < j; ++i) {
      const auto& a = *all[i].path;
      const auto& b = *all[j].path;
      if (a && b && *a != "-" && *b != "-" && SameOutput(*a, *b))
        return std::string(all[i].option) + " and " + all[j].option + " name the same file: " + *b;
    }
  return "";
}

double SecondsSinceEpoch() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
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
  plat::PrepareStandardStreams();
  const cli::TerminalText text = cli::TerminalText::FromLocale();
  const std::vector<std::string> arguments = plat::CommandLineArguments(argc, argv);
  std::vector<const char*> argument_texts;
  for (const std::string& argument : arguments) argument_texts.push_back(argument.c_str());

  cli::CliOptions options;
  try {
    options = cli::ParseOptions(static_cast<int>(argument_texts.size()), argument_texts.data());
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
  if (options.json_path && *options.json_path != "-")
    outputs.push_back({"--json", *options.json_path});
  if (options.metrics_path) outputs.push_back({"--metrics", *options.metrics_path});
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
  if (const std::string problem = ReportOutputsProblem(options); !problem.empty())
    return SetUpError(problem);

  // --salvage: its directory and outputs are judged before the first file is opened.
  std::unique_ptr<cli::Salvager> salvager;
  if (options.salvage_dir) {
    if (const std::string problem =
            cli::SalvageProblem(*options.salvage_dir, path, *job, options.force);
        !problem.empty())
      return SetUpError(problem);
    salvager = std::make_unique<cli::Salvager>(*options.salvage_dir);
    options.settings.Salvage = salvager.get();
  }

  // Every line goes to its outputs as it is posted, and none is kept: memory stays flat
  // however many findings the run has. Output that is no terminal goes out in large blocks
  // (the view flushes it per file, at a stop and at the end): one write per line through a
  // pipe kept the worker waiting several times as long as the check itself.
  const bool terminal_output = plat::IsTerminal(1);
  // The C library takes a size only with a buffer of the caller's; this one outlives exit().
  static char output_block[kOutputBlock];
  if (!terminal_output) std::setvbuf(stdout, output_block, _IOFBF, sizeof output_block);
  cli::TerminalView terminal(text, options.errors_only, plat::IsTerminal(2), terminal_output);
  // The reports for machines take the files' reports; with the JSON report on standard output
  // they keep the protocol from going there too.
  report::ReportView reports(terminal, {options.json_path, options.metrics_path});
  cli::SavingView view(reports, options.save_path, options.errors_path);
  // Nothing here needs its own thread while a line is written: the worker writes it itself.
  plat::DirectHandover handover;
  const plat::LocaleRegionalFormats regional;
  CatchStopSignals();

  report::RunFacts facts;
  facts.version = BTRCHECK_VERSION;
  facts.directory = path;
  facts.mask = options.mask;
  facts.settings = options.settings;
  facts.engine_library = options.engine_library;
  facts.started = SecondsSinceEpoch();
  const auto started = std::chrono::steady_clock::now();
  // The vendor's library is called as the window calls it, by one worker; our engine gives
  // every worker position blocks of its own. With one CPU to run on, workers would only take
  // turns on it, and pay for handing their lines on: one worker checks.
  const unsigned cpus = static_cast<unsigned>(plat::UsableCpus());
  const unsigned jobs = vendor || cpus == 1 ? 1u : options.jobs == 0 ? cpus : options.jobs;
  // A large mapping is undone in slices by as many threads as there are workers, up to four
  // (more gained nothing measurable): the last pass of a large file to end, and a stop, then
  // wait for a quarter of it.
  plat::SetUndoThreads(std::min(jobs, 4u));
  std::unique_ptr<engine::MyThread> worker;
  try {
    // The worker calls the front end itself from its first line on: it waits for the hand-over
    // until the reports have begun.
    handover.Synchronize([&] {
      worker = engine::StartRun(options.settings, *job, path, mask, view, handover, regional, jobs);
      reports.Begin(facts, *job);
    });
  } catch (const cli::OutputError& e) {
    return SetUpError(e.what());  // the outputs are made before the worker exists
  } catch (const report::OutputError& e) {
    return SetUpError(e.what());
  }
  if (job->FilesLeftOut > 0)
    std::fprintf(stderr,
                 "btrcheck: %u more matching entries left out: the list holds %zu; the check "
                 "is incomplete\n",
                 job->FilesLeftOut, engine::kMaxFiles);
  // With nobody left to read the protocol and no file to save it in, the rest of the check
  // would be for nothing.
  const bool files_asked = options.save_path || options.errors_path || options.metrics_path ||
                           (options.json_path && *options.json_path != "-");
  bool flushed_at_stop = false;
  stop_wakes.store(&handover);
  handover.ServeUntil(
      [&] {
        const bool output_failed = terminal.OutputFailed() || reports.StandardOutputFailed();
        if ((stop_signal.load() != 0 || (output_failed && !files_asked)) && !flushed_at_stop) {
          worker->Terminate();
          terminal.Flush();  // what was printed before the stop is out, whatever comes after
          flushed_at_stop = true;
        }
        return worker->Finished();
      },
      // A stop reaches the worker at once, not once its calls let the lock go.
      [&] {
        if (stop_signal.load() != 0) worker->Terminate();
      });
  worker->WaitFor();
  stop_wakes.store(nullptr);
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
  if (salvager) {
    for (const std::string& failure : salvager->Failures()) status = SetUpError(failure);
  }
  if (std::fflush(stdout) != 0 || terminal.OutputFailed())
    status = SetUpError("cannot write the protocol to standard output");
  // A stopped run is no whole check, whatever it found: it says so last.
  if (const int signal_number = stop_signal.load(); signal_number != 0) {
    std::fputs("btrcheck: stopped\n", stderr);
    status = kExitStoppedBase + signal_number;
  }
  // The reports for machines end with the status the program exits with; one that cannot be
  // written is a set-up error, unless the run was stopped.
  report::RunEnd end;
  end.exit_status = status;
  end.stop_signal = stop_signal.load();
  end.incomplete = job->FilesLeftOut > 0;
  end.ended = SecondsSinceEpoch();
  end.duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  reports.Finish(end, *job, kExitSetUp);
  for (const std::string& failure : reports.Failures()) {
    SetUpError(failure);
    if (end.stop_signal == 0) status = kExitSetUp;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is opened: a closed standard stream would hand its descriptor to the
  // saved protocol, and the terminal's lines would go into it.
  if (!plat::OpenClosedStandardStreams()) return kExitSetUp;
  plat::KeepFreedMemoryForReuse();
  return Run(argc, argv);
}
