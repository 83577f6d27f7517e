// Parsing the command line of btrcheck.
#include "cli/options.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string_view>

#include "engine/file_list.h"

namespace cli {
namespace {

using engine::CheckSettings;

// One bare switch: ParseOptions matches an argument against name and calls apply, and HelpText
// prints name and help, so a new row in kFlags is parsed and documented at once.
struct FlagOption {
  std::string_view name;
  std::string_view help;
  // A plain function pointer, so the lambdas in the table must capture nothing; each one just
  // assigns a fixed value, which makes repeating a flag harmless.
  void (*apply)(CheckSettings&);
};

// The settings that are switched by a bare option.
const std::array<FlagOption, 14> kFlags = {{
    {"--reverse", "read every file from its last record back to its first",
     [](CheckSettings& s) { s.Reverse = true; }},
    {"--no-scan", "open and report each file, read no records (no key-field checks then)",
     [](CheckSettings& s) { s.NoScan = true; }},
    {"--no-check-keys", "do not find and check the typed key fields",
     [](CheckSettings& s) { s.CheckRec = false; }},
    {"--no-structure", "do not list the key fields found, only their number",
     [](CheckSettings& s) { s.SayStru = false; }},
    {"--no-check-date", "do not check DATE fields", [](CheckSettings& s) { s.CheckDate = false; }},
    {"--no-allow-321297", "days 32 and above of December 1997 are errors too",
     [](CheckSettings& s) { s.Allow321297 = false; }},
    {"--no-check-time", "do not check TIME fields", [](CheckSettings& s) { s.CheckTime = false; }},
    {"--no-check-float", "do not check FLOAT fields",
     [](CheckSettings& s) { s.CheckFloat = false; }},
    {"--no-check-zstring", "do not check ZSTRING fields",
     [](CheckSettings& s) { s.CheckZstring = false; }},
    {"--no-zstring-term", "a ZSTRING without a zero byte in its first 255 is no error",
     [](CheckSettings& s) { s.ZstringTerm = false; }},
    {"--no-zstring-131", "a ZSTRING holding codes 1..31 is no error",
     [](CheckSettings& s) { s.Zstring131 = false; }},
    {"--no-check-string", "do not check STRING fields",
     [](CheckSettings& s) { s.CheckString = false; }},
    {"--string-term",
     "a STRING without a zero byte in its first 255 is an error (the window cannot set this)",
     [](CheckSettings& s) { s.StringTerm = true; }},
    {"--no-string-131", "a STRING holding codes 1..31 is no error",
     [](CheckSettings& s) { s.String131 = false; }},
}};

// Matches the whole word, case included; an empty value or "Key0" ends in the UsageError.
uint8_t ParseOrder(std::string_view value) {
  if (value == "physical") return engine::kOrderPhysical;
  if (value == "key0") return engine::kOrderKey0;
  if (value == "all") return engine::kOrderAllKeys;
  throw UsageError("--order takes physical, key0 or all, not '" + std::string(value) + "'");
}

// The options dialog switches governed boxes off with the box that governs them; the settings
// of the command line hang together the same way.
void ApplyDialogRules(CheckSettings& s) {
  // The rules run from the governing settings down to the governed ones, and that order carries
  // the effect. With --no-scan, CheckRec goes off here, which clears the five field checks below,
  // which in turn clear Allow321297 and the ZSTRING and STRING details.
  if (s.NoScan) {
    s.Reverse = false;
    s.CheckRec = false;
  }
  // CheckTime and CheckFloat govern nothing further; the other three are tested again below, so
  // this step has to come before those tests.
  if (!s.CheckRec)
    s.CheckDate = s.CheckTime = s.CheckZstring = s.CheckString = s.CheckFloat = false;
  if (!s.CheckDate) s.Allow321297 = false;
  if (!s.CheckZstring) s.ZstringTerm = s.Zstring131 = false;
  if (!s.CheckString) s.StringTerm = s.String131 = false;
}

// Does nothing on purpose: having a handler is what makes the blocked read return. Ignoring SIGINT
// would leave the read waiting, and the default action would end the process with echo still off.
extern "C" void OnInterruptWhileAsking(int) {}

// Only this much of an owner file, and a line end, is ever read: a file without a line end
// (a device, /dev/zero) must not be read to its end. A character of code page 1251 takes at
// most 3 bytes in the terminal's text.
constexpr std::size_t kOwnerBytesLimit = 3 * kMaxOwnerLength;
// 3 * 254 + 2 = 764 bytes, so the longest acceptable name still fits together with its CR LF.
constexpr std::size_t kOwnerReadLimit = kOwnerBytesLimit + 2;  // the name, CR, LF

// The first line of standard input. The owner name guards the file: typed at a terminal it is
// asked for and not echoed, and Ctrl-C while it is asked gives the terminal its echo back.
std::string ReadOwnerFromStandardInput() {
  // A pipe or a file gets neither the prompt nor any change of terminal or signal settings.
  const bool terminal = isatty(STDIN_FILENO) == 1;
  termios saved{};
  // When true, saved holds the terminal's real settings; only then may echo be changed and later
  // restored from it.
  const bool quiet = terminal && tcgetattr(STDIN_FILENO, &saved) == 0;
  struct sigaction interrupt {
  }, previous{};
  if (quiet) {
    // No SA_RESTART: Ctrl-C ends the read below with EINTR.
    interrupt.sa_handler = OnInterruptWhileAsking;
    sigemptyset(&interrupt.sa_mask);
    // Installed before echo goes off, so that Ctrl-C cannot end the process while the terminal is
    // silent.
    sigaction(SIGINT, &interrupt, &previous);
    termios silent = saved;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also discards input typed before the prompt, so it is not taken as part of the
    // name.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
  }
  if (terminal) std::fputs("Owner name: ", stderr);
  std::string line;
  bool failed = false, interrupted = false;
  // Reads a byte at a time so that nothing after the line end is consumed from standard input.
  // Reaching the limit ends the loop without an error; ReadOwnerFile then judges the length.
  for (char c = 0; line.size() < kOwnerReadLimit;) {
    const ssize_t got = ::read(STDIN_FILENO, &c, 1);
    if (got == 1 && c != '\n') {
      line.push_back(c);
      continue;
    }
    // Without the handler above, a signal is no answer to the prompt and the read is simply
    // repeated. With it, EINTR falls through and counts as the interruption.
    if (got < 0 && errno == EINTR && !quiet) continue;
    // Sets one of the two flags and leaves the throwing until the terminal is restored. End of
    // input (got == 0) sets neither, so what was read so far is the name, possibly empty.
    if (got < 0) (errno == EINTR ? interrupted : failed) = true;
    break;
  }
  if (quiet) {
    // Undone in the reverse order: echo returns while the handler is still in place, and only then
    // does SIGINT get its previous action back.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    sigaction(SIGINT, &previous, nullptr);
  }
  // The Enter that ended the name was not echoed, so the cursor is still on the prompt's line.
  if (terminal) std::fputs("\n", stderr);
  if (interrupted) throw std::runtime_error("interrupted while asking for the owner name");
  if (failed) throw std::runtime_error("cannot read the owner name from standard input");
  return line;
}

// --jobs N: a count of workers, 0 for as many as there are CPUs to run on.
unsigned ParseJobs(std::string_view value) {
  unsigned jobs = 0;
  // Three digits at most keep the sum below from overflowing. The length counts leading zeros:
  // "007" gives 7, but "0256" is refused here.
  if (value.empty() || value.size() > 3 || value.find_first_not_of("0123456789") != value.npos)
    throw UsageError("--jobs takes a number of workers, not '" + std::string(value) + "'");
  // For "12": 0 * 10 + 1 = 1, then 1 * 10 + 2 = 12.
  for (const char c : value) jobs = jobs * 10 + static_cast<unsigned>(c - '0');
  if (jobs > kMaxJobs)
    throw UsageError("--jobs takes at most " + std::to_string(kMaxJobs) + " workers");
  // 0 is passed on as it is; the number of CPUs is not looked up here.
  return jobs;
}

}  // namespace

// Works in two phases: the loop records what each argument asks for, then the combinations are
// judged, so the order of options does not matter to those rules. A value option given twice keeps
// its last value. --help and --version only set a flag, and a bad argument after them still
// throws.
CliOptions ParseOptions(int argc, const char* const* argv) {
  CliOptions options;
  bool directory_given = false;
  bool reverse_given = false;
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // A lone "-" and an empty argument count as DIRECTORY, as does everything after "--", even a
    // name starting with a dash.
    if (options_end || arg.size() < 2 || arg[0] != '-') {
      if (directory_given) throw UsageError("only one DIRECTORY may be given");
      options.directory = arg;
      directory_given = true;
      continue;
    }
    if (arg == "--") {
      options_end = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      continue;
    }
    if (arg == "--version") {
      options.version = true;
      continue;
    }
    if (arg == "--errors-only") {
      options.errors_only = true;
      continue;
    }
    // Our addition: the structure check of each file after its passes.
    if (arg == "--deep") {
      options.settings.Deep = true;
      continue;
    }
    if (arg == "--force") {
      options.force = true;
      continue;
    }
    // Options with a value: "--name value" or "--name=value".
    std::string_view name = arg;
    // Unset means no '=' was given; "--save=" sets it to an empty string, which take_value returns
    // without touching the next argument.
    std::optional<std::string> value;
    // Splits at the first '=' only: "--save=a=b" gives the name --save and the value "a=b".
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = std::string(arg.substr(eq + 1));
    }
    // Call it at most once per option: without '=' it moves the loop's i past the argument it
    // takes. That argument may start with a dash, which "--json -" depends on.
    const auto take_value = [&]() -> std::string {
      if (value) return *value;
      if (i + 1 >= argc) throw UsageError(std::string(name) + " needs a value");
      return argv[++i];
    };
    if (name == "--mask") {
      options.mask = take_value();
      // A mask is a pattern of names in DIRECTORY: with a directory part it would list one
      // directory and have the files of another opened.
      if (!engine::MaskNamesOnly(options.mask))
        throw UsageError("--mask takes a pattern of names, without '/': " + options.mask);
    } else if (name == "--order") {
      options.settings.ReadOrder = ParseOrder(take_value());
    } else if (name == "--save") {
      options.save_path = take_value();
    } else if (name == "--errors") {
      options.errors_path = take_value();
    } else if (name == "--engine-library") {
      options.engine_library = take_value();
    } else if (name == "--owner-file") {
      options.owner_file = take_value();
    } else if (name == "--json") {
      options.json_path = take_value();
    } else if (name == "--metrics") {
      options.metrics_path = take_value();
    } else if (name == "--jobs") {
      options.jobs = ParseJobs(take_value());
    } else if (name == "--salvage") {
      options.salvage_dir = take_value();
    } else if (name == "--owner") {
      // Has its own branch because the unknown-option message below repeats the whole argument,
      // which for "--owner=NAME" would print the owner name.
      throw UsageError("the owner name is not taken from the command line; use --owner-file");
    } else {
      const FlagOption* flag = nullptr;
      // Compares the whole argument, not the part before '=', so "--reverse=1" is an unknown
      // option.
      for (const FlagOption& f : kFlags)
        if (f.name == arg) flag = &f;
      if (flag == nullptr) throw UsageError("unknown option " + std::string(arg));
      flag->apply(options.settings);
      // Remembers that the user asked for it, whatever value settings.Reverse has by itself.
      if (flag->name == "--reverse") reverse_given = true;
    }
  }
  if (options.force && !options.salvage_dir)
    throw UsageError("--force goes with --salvage: it lets the salvage replace earlier outputs");
  // Refused openly, because ApplyDialogRules would otherwise clear Reverse without a word.
  if (reverse_given && options.settings.NoScan)
    throw UsageError("--reverse cannot be combined with --no-scan: no records are read");
  // Runs once all arguments are in: "--no-check-string --string-term" ends with StringTerm off in
  // either order.
  ApplyDialogRules(options.settings);
  return options;
}

// ManPage reads this text too, so its shape matters: an option line starts with two spaces and its
// continuation lines are indented further.
std::string HelpText() {
  std::string text =
      "Usage: btrcheck [options] [DIRECTORY]\n"
      "Checks the Btrieve files of DIRECTORY (default d:\\merkon\\dbfile) that match the mask\n"
      "by reading all of their records, and prints the protocol of the check.\n"
      "Exit status: 0 no errors found, 1 errors found, 2 usage or set-up error, 3 incomplete\n"
      "(more matching entries than the list holds), 130, 143, 129 stopped by SIGINT, SIGTERM,\n"
      "SIGHUP (the summary and the files asked for are still written).\n"
      "\n"
      "  --mask MASK            files to check, '*' and '?' wildcards (default *.dbt)\n"
      "  --order ORDER          physical (default), key0, or all: key 0, every other key,\n"
      "                         then physical order\n"
      "  --owner-file FILE      owner name for the files: the first line of FILE ('-' for\n"
      "                         standard input); default the built-in owner name\n"
      "  --save FILE            write the protocol to FILE (code page 1251, CR LF)\n"
      "  --errors FILE          write the error list to FILE (code page 1251, CR LF)\n"
      "  --errors-only          print only the lines that matter for errors\n"
      "  --engine-library PATH  send the engine calls to the vendor's client library PATH\n"
      "  --json FILE            write a JSON Lines report to FILE ('-' for standard output,\n"
      "                         which then carries no protocol)\n"
      "  --metrics FILE         write the run's metrics to FILE, in the Prometheus text format\n"
      "                         (replaced whole at the end of the run)\n"
      "  --jobs N               check up to N files at once, and the passes of a file in\n"
      "                         every order side by side (default 1; 0: one per CPU); the\n"
      "                         output is that of --jobs 1; always 1 with --engine-library\n"
      "                         or on one CPU\n"

      "  --salvage DIR          after each file's check write every record that can be read\n"
      "                         to DIR/NAME.seq (the vendor's sequential format, for its load\n"
      "                         utility) and what could not be read to DIR/NAME.lost.txt;\n"
      "                         always read with our own engine, not the vendor's library\n"
      "  --force                with --salvage: replace the outputs of an earlier salvage\n";
  for (const FlagOption& f : kFlags) {
    std::string line = "  " + std::string(f.name);
    // Pads to the column where the descriptions start: "  --reverse" is 11 characters and gets 14
    // spaces. A name of 23 characters would leave no gap, and a longer one would be cut.
    line.resize(25, ' ');
    text += line + std::string(f.help) + "\n";
  }
  // Our addition.
  text +=
      "  --deep                 after the passes, check each file's structure: every key's\n"
      "                         index against the records, the counts, every page\n";
  text += "  --help                 show this text\n";
  text += "  --version              show the program's name and version\n";
  return text;
}

std::string VersionText() {
  return std::string("btrcheck ") + BTRCHECK_VERSION + "\n";
}

// Both sources deliver at most kOwnerReadLimit bytes without the LF; the CR and the length are
// then handled in one place for both.
std::string ReadOwnerFile(const std::string& path) {
  std::string line;
  if (path == "-") {
    line = ReadOwnerFromStandardInput();
  } else {
    // O_NOCTTY keeps a terminal device named as the file from becoming the controlling terminal.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
      throw std::runtime_error("cannot read owner file " + path + ": " + std::strerror(errno));
    char buffer[kOwnerReadLimit];
    std::size_t have = 0;
    int error = 0;
    // A read may bring only part of the line, so reading goes on until an LF, a full buffer or the
    // end of the file. With have at 0 memchr finds nothing and the first read takes place.
    while (have < sizeof buffer && std::memchr(buffer, '\n', have) == nullptr) {
      const ssize_t got = ::read(fd, buffer + have, sizeof buffer - have);
      if (got < 0 && errno == EINTR) continue;
      // Kept in a variable because close may change errno before the message is made.
      if (got < 0) error = errno;
      if (got <= 0) break;
      have += static_cast<std::size_t>(got);
    }
    ::close(fd);
    if (error != 0)
      throw std::runtime_error("cannot read owner file " + path + ": " + std::strerror(error));
    line.assign(buffer, have);
    // Bytes read beyond the first line are dropped; a file without an LF gives all that was read.
    if (const auto end = line.find('\n'); end != std::string::npos) line.resize(end);
  }
  // Takes off one CR only, also when no LF followed it.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // Counts bytes, not characters. A line that filled all 764 bytes still has at least 763 after
  // losing a CR, so an overlong name is refused and never passed on shortened.
  if (line.size() > kOwnerBytesLimit) throw std::runtime_error(kOwnerTooLong);
  return line;
}

}  // namespace cli
