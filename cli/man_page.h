// The manual page btrcheck(1), in roff, made from the help text: every option --help lists is
// in the page with the same words, so the two cannot drift apart. The sections around the
// options (exit statuses, refused outputs, reports, examples) are the page's own.
#pragma once

#include <string>
#include <string_view>

namespace cli {

// `help`: HelpText(); its option lines ("  --name ARG   text", continued by lines indented
// further) become the page's OPTIONS.
std::string ManPage(std::string_view help, std::string_view version);

}  // namespace cli
