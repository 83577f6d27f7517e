// The command line of btrcheck: its options, their check settings, and the help text.
#pragma once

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
  bool errors_only = false;                      // print the protocol reduced to its errors
  bool help = false;
};

// Parses argv. Settings that the options dialog would switch off together go off together
// here too; asking for what the dialog makes impossible (--reverse with --no-scan) is a usage
// error. Throws UsageError.
CliOptions ParseOptions(int argc, const char* const* argv);

std::string HelpText();

// The owner name: the first line of `path` ("-": standard input) without its line end. Reads
// no more than a name of 254 characters and its line end. Throws std::runtime_error when it
// cannot be read, and "owner name too long" for a longer name.
std::string ReadOwnerFile(const std::string& path);

}  // namespace cli
