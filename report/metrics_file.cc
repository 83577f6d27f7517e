// MetricsFile: the text of the metrics and its atomic replacement of the file.
#include "report/metrics_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "report/safe_text.h"

namespace report {
namespace {

// Appends the HELP, TYPE and sample lines of one gauge, so a value of 3 for btrcheck_files ends in
// the line "btrcheck_files 3". The help text goes in unescaped and must therefore hold no line
// feed or backslash.
void Metric(std::string& out, const char* name, const char* help, double value) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += " gauge\n";
  out += name;
  // A double printed this way takes at most 24 characters, so with the space, the line feed and
  // the terminator the buffer has ample room.
  char number[64];
  // %.17g keeps every digit of a double; counts print as integers.
  std::snprintf(number, sizeof number, " %.17g\n", value);
  out += number;
}

}  // namespace

// Working byte by byte is correct for UTF-8, as the bytes of a multi-byte character are all above
// 127 and match none of the three. The path a"b becomes a\"b.
std::string LabelValue(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (const char c : utf8) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// SafeName requires the flag, but it is not used here. Every outcome other than kOk counts as not
// ok, a failed open included.
void MetricsFile::AddFile(const engine::FileReport& file) {
  bool escaped = false;
  files_.push_back(
      {SafeName(file.os_path, escaped), file.outcome == engine::FileReport::Outcome::kOk});
}

std::string MetricsFile::Text(const RunEnd& end, const engine::JobState& job) const {
  uint64_t failed = 0;
  // Counted from the job's own flags and not from files_, so the total does not depend on which
  // files were passed to AddFile.
  for (std::size_t i = 0; i < job.FileCount; ++i) failed += job.FileFailed[i] ? 1 : 0;
  std::string out;
  Metric(out, "btrcheck_last_run_timestamp_seconds",
         "When the last check run ended, in seconds since the epoch.", end.ended);
  Metric(out, "btrcheck_last_run_duration_seconds", "How long the last check run took.",
         end.duration);
  // Derived from the exit status alone: 0 gives 1, anything else gives 0.
  Metric(out, "btrcheck_last_run_success",
         "1 when the last run checked every listed file and found no error, else 0.",
         end.exit_status == 0 ? 1 : 0);
  Metric(out, "btrcheck_last_run_exit_status", "The exit status of the last run.", end.exit_status);
  Metric(out, "btrcheck_files", "Files listed for the last run.", job.FileCount);
  Metric(out, "btrcheck_files_failed", "Files of the last run that had an error.",
         static_cast<double>(failed));
  Metric(out, "btrcheck_read_errors", "Read errors of the last run.",
         static_cast<double>(job.ReadErrors));
  Metric(out, "btrcheck_logical_errors", "Logical errors (key field values) of the last run.",
         static_cast<double>(job.LogicalErrors));
  Metric(out, "btrcheck_structure_errors", "Structure findings of the last run (--deep).",
         static_cast<double>(job.StructureErrors));
  // The format wants HELP and TYPE once per metric name, so they are written here ahead of the
  // samples instead of through Metric. With no file added, these two lines stand alone.
  out +=
      "# HELP btrcheck_file_ok 1 when the file was checked without an error in the last run.\n"
      "# TYPE btrcheck_file_ok gauge\n";
  for (const FileLine& f : files_) {
    out += "btrcheck_file_ok{path=\"";
    out += LabelValue(f.path);
    out += f.ok ? "\"} 1\n" : "\"} 0\n";
  }
  return out;
}

// After the temporary file is made, the steps up to the rename run only while error is 0, so the
// first failure is the one reported. The old file stays in place until the rename succeeds.
std::string MetricsFile::Write(const RunEnd& end, const engine::JobState& job) const {
  const std::string text = Text(end, job);
  const std::filesystem::path target(path_);
  // Beside the target, so that the rename stays on its file system; the collector reads only
  // names ending in .prom, so a temporary one left by a crash is never read.
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
  // mkstemp needs the six X at the end and overwrites them in this string, so rename and unlink
  // below use the name it chose. For btr.prom the template is .btr.prom.XXXXXX.
  std::string temp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return "cannot write the metrics " + path_ + ": " + std::strerror(errno);
  int error = 0;
  for (std::size_t done = 0; done < text.size() && error == 0;) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0)
      error = wrote < 0 ? errno : EIO;
    else
      done += static_cast<std::size_t>(wrote);
  }
  // mkstemp makes it 0600: a collector running as another user reads it.
  if (error == 0 && ::fchmod(fd, 0644) != 0) error = errno;
  // The data must be on disk before the rename, or a crash could leave the target's name on a file
  // that is empty or cut short.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // The close runs even after an error, so that the descriptor is not leaked, but its own failure
  // does not replace an earlier one.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), path_.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    // The reason comes from the saved error, since unlink may have changed errno.
    return "cannot write the metrics " + path_ + ": " + std::strerror(error);
  }
  return "";
}

}  // namespace report
