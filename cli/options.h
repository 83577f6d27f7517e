// The command line of btrcheck: its options, their check settings, and the help text.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/check_settings.h"

namespace cli {

// A command line that cannot be run; the message is one line for standard error.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CliOptions {
  engine::CheckSettings settings;
  std::string directory = "d:\\merkon\\dbfile";  // the window's default path
  std::string mask = "*.dbt";                    // and mask; both as given (terminal text)
  std::optional<std::string> save_path;          // --save: the protocol, CR LF, code page 1251
  std::optional<std::string> errors_path;        // --errors: the error list, the same way
  std::optional<std::string> engine_library;     // --engine-library: the vendor's library
  std::optional<std::string> owner_file;         // --owner-file: "-" for standard input
  // Reports for machines.
  std::optional<std::string> json_path;     // --json: JSON Lines, "-" for standard output
  std::optional<std::string> metrics_path;  // --metrics: Prometheus text format
  bool errors_only = false;                 // print the protocol reduced to its errors
  unsigned jobs = 1;  // --jobs: files checked at once; 0 asked for the CPUs we may run on
  // --salvage DIR: each file's readable records written into DIR after its check; --force
  // lets its outputs replace those of an earlier salvage.
  std::optional<std::string> salvage_dir;
  bool force = false;
  bool help = false;
  bool version = false;
};

// Parses argv. Settings that the options dialog would switch off together go off together
// here too; asking for what the dialog makes impossible (--reverse with --no-scan) is a usage
// error. Throws UsageError.
CliOptions ParseOptions(int argc, const char* const* argv);

std::string HelpText();

// The most workers --jobs takes.
inline constexpr unsigned kMaxJobs = 256;

// "btrcheck VERSION" and a line end.
std::string VersionText();

// Owner names longer than the engine's open takes (254 characters and its zero) are refused,
// not cut, with this message.
inline constexpr std::size_t kMaxOwnerLength = 254;
inline constexpr const char* kOwnerTooLong = "owner name too long";

// The owner name: the first line of `path` ("-": standard input) without its line end, as the
// terminal's text. Reads no more than the bytes of a name of kMaxOwnerLength characters and
// its line end. Throws std::runtime_error when it cannot be read, and kOwnerTooLong for a line
// longer than that.
std::string ReadOwnerFile(const std::string& path);

}  // namespace cli
