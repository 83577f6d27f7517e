// Prints the manual page btrcheck(1) made from the help text (man_page.h); the build writes it
// into the package.
#include <cstdio>

#include "cli/man_page.h"
#include "cli/options.h"

int main() {
  const std::string page = cli::ManPage(cli::HelpText(), BTRCHECK_VERSION);
  return std::fwrite(page.data(), 1, page.size(), stdout) == page.size() && std::fflush(stdout) == 0
             ? 0
             : 1;
}
