// ManPage: the help text's options in roff, and the rest of the page.
#include "cli/man_page.h"

#include <vector>

namespace cli {
namespace {

// Text as roff reads it: backslashes and hyphens escaped, no line taken for a request.
std::string Roff(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

struct OptionEntry {
  std::string synopsis;  // "--mask MASK"
  std::string text;
};

// The option lines of the help text: "  -" starts one, at the column of its text; a line
// indented further continues it.
std::vector<OptionEntry> Options(std::string_view help) {
  std::vector<OptionEntry> entries;
  while (!help.empty()) {
    const std::size_t end = help.find('\n');
    std::string_view line = help.substr(0, end);
    help = end == std::string_view::npos ? std::string_view() : help.substr(end + 1);
    if (line.starts_with("  -")) {
      line.remove_prefix(2);
      const std::size_t gap = line.find("  ");
      OptionEntry e;
      e.synopsis = std::string(line.substr(0, gap));
      if (gap != std::string_view::npos) {
        std::string_view text = line.substr(gap);
        text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
        e.text = std::string(text);
      }
      entries.push_back(std::move(e));
    } else if (line.starts_with("    ") && !entries.empty()) {
      std::string_view text = line;
      text.remove_prefix(text.find_first_not_of(' '));
      entries.back().text += ' ';
      entries.back().text += text;
    }
  }
  return entries;
}

// "--mask MASK" as bold name and italic argument.
std::string Synopsis(std::string_view synopsis) {
  const std::size_t space = synopsis.find(' ');
  std::string out = ".B " + Roff(synopsis.substr(0, space));
  if (space != std::string_view::npos) {
    out = ".BI \"" + Roff(synopsis.substr(0, space)) + " \" \"" + Roff(synopsis.substr(space + 1)) +
          "\"";
  }
  return out;
}

constexpr const char* kHead = R"(.SH NAME
btrcheck \- check Btrieve 5.x and 6.x data files by reading every record
.SH SYNOPSIS
.B btrcheck
.RI [ options ]
.RI [ DIRECTORY ]
.SH DESCRIPTION
.B btrcheck
checks the files of
.I DIRECTORY
that match the mask by reading every record of them, in physical order, by key 0, or by
every key and then in physical order, and reports the records that cannot be read (read
errors) and the typed key fields (DATE, TIME, FLOAT, ZSTRING, STRING) whose values cannot be
right (logical errors).
It prints the protocol of the check as it goes, in the terminal's encoding, with the lines
the window
.BR btrcheck\-gui (1)
shows; lines that report an error begin with "!".
.PP
Data files are only ever read: its own engine reads them directly, opened read\-only, never
written, created or locked.
With
.B \-\-engine\-library
the engine calls go to the vendor's Btrieve client library instead.
Files are checked in name order.
.SH OPTIONS
)";

constexpr const char* kTail = R"(.SH EXIT STATUS
.TP
.B 0
every listed file was checked, no errors found
.TP
.B 1
errors found
.TP
.B 2
usage or set\-up error, found before the run starts: a directory that is not there or cannot be
read, a mask that matches nothing or holds "/", an owner name that is too long, an output that
would replace a data file, that cannot be written, or that names the file of another output;
or an output that could not be written
.TP
.B 3
incomplete: more than 10000 entries match; the list holds the first 10000 and only those were
checked
.TP
.B "130, 143, 129"
stopped by SIGINT, SIGTERM or SIGHUP: the current pass ends, the summary is printed, the files
asked for are still written, and "btrcheck: stopped" goes to standard error; a second signal
ends the program at once
.PP
A stopped run exits with its signal's status and an incomplete one with 3, whatever else they
found.
.SH FILES IT REFUSES TO WRITE
.BR \-\-save ,
.BR \-\-errors ,
.B \-\-json
and
.B \-\-metrics
never write over a data file: an output that is one of the listed files (through a symbolic or
hard link as well), the checked directory, or any file whose first bytes are those of a Btrieve
data file is refused with status 2 before anything is written.
Two outputs naming one file are refused as well.
The protocol or the report of an earlier run may be replaced.
.SH REPORTS FOR MACHINES
.B \-\-json
writes JSON Lines in UTF\-8: a "run" object, one "file" object per file when its check ends
(path, size, family, version, page size, records, keys, each pass with its read error, each
logical error, the outcome ok, errors or open\-failed), and a "summary" object last, also after
a stop.
Names that are not valid UTF\-8 have their other bytes written as \exNN and their backslashes
as \e\e, with the name's "_escaped" field true.
The schema is /usr/share/doc/btrcheck/report.schema.json.
.PP
.B \-\-metrics
writes the Prometheus text format for the node exporter's textfile collector:
btrcheck_last_run_timestamp_seconds, btrcheck_last_run_duration_seconds,
btrcheck_last_run_success, btrcheck_last_run_exit_status, btrcheck_files,
btrcheck_files_failed, btrcheck_read_errors, btrcheck_logical_errors,
btrcheck_structure_errors and btrcheck_file_ok{path="..."}.
The file is written beside its target under a temporary name and renamed over it, so a reader
never sees part of it.
.SH EXAMPLES
Check the files *.DAT of /srv/base by every key, and keep the protocol:
.PP
.RS
.nf
btrcheck \-\-mask '*.DAT' \-\-order all \-\-save /var/log/btrcheck.txt /srv/base
.fi
.RE
.PP
A nightly check for monitoring:
.PP
.RS
.nf
btrcheck \-\-mask '*.DAT' \-\-json /var/log/btrcheck.json \e
    \-\-metrics /var/lib/prometheus/node\-exporter/btrcheck.prom /srv/base
.fi
.RE
.PP
Only the report, on standard output, for a script:
.PP
.RS
.nf
btrcheck \-\-json \- /srv/base | jq \-c 'select(.type == "file" and .outcome != "ok")'
.fi
.RE
.SH SEE ALSO
.BR btrcheck\-gui (1)
)";

}  // namespace

std::string ManPage(std::string_view help, std::string_view version) {
  std::string page = ".TH BTRCHECK 1 \"\" \"btrcheck " + Roff(version) + "\" \"User Commands\"\n";
  page += kHead;
  for (const OptionEntry& e : Options(help)) {
    page += ".TP\n" + Synopsis(e.synopsis) + "\n" + Roff(e.text) + "\n";
  }
  page += kTail;
  return page;
}

}  // namespace cli
