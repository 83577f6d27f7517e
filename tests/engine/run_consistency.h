// What a whole check run must show whatever the files hold: it ends, and its protocol, counters,
// error list and summary agree with one another. Shared by the runs over damaged files and the
// check fuzzer; no test framework here.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/check_control.h"
#include "engine/check_settings.h"
#include "engine/job_state.h"
#include "engine/recording_view.h"
#include "platform/cp1251.h"
#include "platform/handover.h"
#include "platform/regional.h"

namespace enginetest {

// The lines as UTF-8, for readable failure messages.
inline std::string Readable(const std::vector<std::string>& lines) {
  std::string out;
  // The brackets make empty lines and trailing spaces visible, both of which matter when protocol
  // lines are compared.
  for (const std::string& line : lines) out += "  [" + plat::Cp1251ToUtf8(line) + "]\n";
  return out;
}

namespace consistency {

// Protocol lines are CP1251 while the literals here are UTF-8, so a literal has to pass through
// this before it is compared with a line or its length is used as an offset into one.
inline std::string Cp(const char* utf8) {
  return plat::Utf8ToCp1251(utf8);
}
inline bool StartsWith(const std::string& s, const std::string& prefix) {
  // With position 0 as the limit, rfind tries the start of the line only and does not search the
  // rest. An empty prefix matches every line.
  return s.rfind(prefix, 0) == 0;
}

}  // namespace consistency

// Runs the check over the files of `dir` that match `mask`, serving the hand-overs on this
// thread until the worker ends. A run that does not end within the limit cannot be recovered:
// it ends the program, naming `what`. Returns the exception that ended the worker's body as a
// problem, else empty.
inline std::string RunToTheEnd(const engine::CheckSettings& settings, engine::JobState& job,
                               const std::string& dir, const std::string& mask,
                               engine::RecordingView& view, plat::HandoverQueue& handover,
                               const plat::RegionalFormats& regional, const std::string& what,
                               unsigned jobs = 1) {
  auto worker = engine::StartRun(settings, job, dir, mask, view, handover, regional, jobs);
  // The steady clock keeps the limit of 60 seconds independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!worker->Finished()) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "the run did not end: %s\n", what.c_str());
      // abort need not flush open streams, so the message naming the run is pushed out first.
      std::fflush(stderr);
      std::abort();
    }
    // The short wait brings the loop back to both of its tests, the worker's end and the deadline,
    // even when nothing is handed over.
    handover.ServeOne(std::chrono::milliseconds(10));
  }
  // The exception is asked for only after the worker has been waited for, when its body can no
  // longer set one.
  worker->WaitFor();
  return worker->FatalException() ? "an exception ended the run\n" : "";
}

// The problems of a file's report against its protocol lines `lines` (from the line after the
// file line to its last one), empty when both say the same.
inline std::string FileReportProblems(const engine::FileReport& r,
                                      const std::vector<std::string>& lines, bool failed) {
  using consistency::Cp;
  using consistency::StartsWith;
  std::string problems;
  const auto problem = [&](const std::string& p) { problems += r.path + ": report: " + p + "\n"; };
  const std::string open_failed = Cp("! Ошибка : не смог открыть файл.  ");
  const std::string stat_line = Cp("Записей ");
  const std::string indexes_at = Cp(". Индексов ");
  const std::string physical = Cp("Читаю файл в физическом порядке");
  const std::string by_key = Cp("Читаю файл по индексу ");
  const std::string complete = Cp("Прочитал удачно ");
  // This is also the start of the line for a complete pass, so a match on it covers both endings;
  // the longer prefix then decides where the number begins.
  const std::string partial = Cp("Прочитал ");
  const std::string read_error = Cp("! Ошибка чтения записи #");
  const std::string logical = Cp("! Ошибка логической проверки записи #");
  const std::string structure_left_out = Cp("! Ошибок структуры не показано: ");
  // These count what the protocol has shown so far and serve as the next index into the report's
  // lists. Once a pass line is taken, pass is its number from 1 and passes[pass - 1] is the
  // current one.
  std::size_t pass = 0, logical_seen = 0, other_seen = 0, structure_seen = 0;
  // True from a pass line to the line that ends the pass. A read error line outside that span
  // falls through to the other errors.
  bool in_pass = false;
  for (const std::string& line : lines) {
    // The order of the branches matters: lines with a meaning of their own are taken first, and
    // the general branch for '!' gets what is left. Moved up, it would count read, logical and
    // structure errors as other errors.
    if (StartsWith(line, open_failed)) {
      if (r.opened || !r.open_error || line != open_failed + r.open_error->text)
        problem("open failure differs");
    } else if (StartsWith(line, stat_line) && line.find(indexes_at) != std::string::npos) {
      // atoll stops at the first character that is not a digit, so "Записей 3. Индексов 2" gives 3
      // from the first offset and 2 from the second.
      if (!r.opened || r.records != std::atoll(line.c_str() + stat_line.size()) ||
          r.keys != std::atoll(line.c_str() + line.find(indexes_at) + indexes_at.size()))
        problem("counts differ from " + Readable({line}));
    } else if (line == physical || StartsWith(line, by_key)) {
      if (pass >= r.passes.size()) {
        problem("fewer passes than the protocol's");
        break;
      }
      const engine::PassReport& pr = r.passes[pass++];
      if (pr.physical != (line == physical) ||
          (!pr.physical && pr.key != std::atoll(line.c_str() + by_key.size())))
        problem("pass " + std::to_string(pass) + " differs from " + Readable({line}));
      in_pass = true;
    } else if (in_pass && StartsWith(line, partial)) {
      // "Прочитал удачно 5 записей" has its number after the longer prefix, "Прочитал 3 записей из
      // 5" after the shorter one. Either way it is the number of records read, and a count that
      // differs from the file's is no read error.
      const std::size_t at = StartsWith(line, complete) ? complete.size() : partial.size();
      const engine::PassReport& pr = r.passes[pass - 1];
      if (pr.read_error || pr.records_read != std::atoll(line.c_str() + at))
        problem("pass " + std::to_string(pass) + " read differs from " + Readable({line}));
      in_pass = false;
    } else if (in_pass && StartsWith(line, read_error)) {
      const engine::PassReport& pr = r.passes[pass - 1];
      // The line is rebuilt from the report's record number and text and compared whole, so a
      // difference in either one shows.
      if (!pr.read_error ||
          line != read_error + std::to_string(pr.read_error->record) + ". " + pr.read_error->text)
        problem("pass " + std::to_string(pass) + " read error differs from " + Readable({line}));
      in_pass = false;
    } else if (StartsWith(line, logical)) {
      // The report keeps only the first logical errors, while the protocol has all of them. Lines
      // past the kept ones are only counted here and settled against logical_errors_left_out after
      // the loop.
      if (logical_seen < r.logical_errors.size()) {
        const engine::LogicalErrorReport& le = r.logical_errors[logical_seen];
        // The record number stands between '#' and the first dot: in "#4. Поле" the length is the
        // dot's position less the prefix's length, 1, which gives "4".
        if (le.text != line || std::to_string(le.record) !=
                                   line.substr(logical.size(), line.find('.') - logical.size()))
          problem("logical error " + std::to_string(logical_seen) + " differs");
      }
      ++logical_seen;
    } else if (structure_seen < r.structure_findings.size() &&
               line == r.structure_findings[structure_seen].text) {
      ++structure_seen;
    } else if (StartsWith(line, structure_left_out)) {
      if (r.structure_findings_left_out !=
          std::strtoull(line.c_str() + structure_left_out.size(), nullptr, 10))
        problem("structure findings left out differ");
    } else if (!line.empty() && line[0] == '!') {
      if (other_seen >= r.other_errors.size() || r.other_errors[other_seen] != line)
        problem("no other error for " + Readable({line}));
      ++other_seen;
    }
  }
  // After the early break above, pass equals the number of passes, so the same difference is not
  // told twice.
  if (pass != r.passes.size()) problem("more passes than the protocol's");
  // For example, 10002 error lines agree with 10000 kept errors and 2 left out.
  if (logical_seen != r.logical_errors.size() + r.logical_errors_left_out)
    problem("logical errors counted differ");
  if (other_seen != r.other_errors.size()) problem("other errors differ");
  if (structure_seen != r.structure_findings.size()) problem("structure findings differ");
  // The open failure is decided first because its line begins with '!' and marks the file as
  // failed too; asked the other way round, it would come out as kErrors.
  const auto outcome = !r.opened ? engine::FileReport::Outcome::kOpenFailed
                       : failed  ? engine::FileReport::Outcome::kErrors
                                 : engine::FileReport::Outcome::kOk;
  if (r.outcome != outcome) problem("outcome differs");
  return problems;
}

// The problems of the finished run's protocol over the files of `directory`, and of the files'
// reports against it, empty when they are consistent.
inline std::string ProtocolProblems(const engine::RecordingView& view, const engine::JobState& job,
                                    const engine::CheckSettings& settings,
                                    const std::string& directory) {
  using consistency::Cp;
  using consistency::StartsWith;
  std::string problems;
  const auto problem = [&](const std::string& p) {
    // The length is tested before appending, so the text can pass 4000 bytes by one message but a
    // badly inconsistent run does not flood the output.
    if (problems.size() < 4000) problems += p + "\n";
  };
  const std::vector<std::string>& p = view.protocol;
  const std::string dir = directory + "/";
  const std::string file_line = Cp("Обрабатываю файл : ");
  const std::string opened = Cp("Открыл");
  const std::string open_failed = Cp("! Ошибка : не смог открыть файл.  ");
  const std::string stat_line = Cp("Записей ");
  const std::string indexes_at = Cp(". Индексов ");
  const std::string pass_line = Cp("Читаю");
  const std::string read_error = Cp("! Ошибка чтения записи #");
  const std::string logical = Cp("! Ошибка логической проверки записи #");
  const std::string unhandled = Cp("! Необрабатываемая ошибка");
  const std::string close_failed = Cp("! Ошибка : не смог закрыть файл.");
  // Our addition: the structure check's lines.
  const std::string deep_line = Cp("Проверяю структуру файла");
  const std::string deep_open_failed = Cp("! Ошибка структуры : не смог открыть файл");
  const std::string deep_left_out = Cp("! Ошибок структуры не показано: ");

  std::size_t end = p.size();
  for (std::size_t i = 0; i < p.size(); ++i)
    if (p[i] == Cp("Обработка завершена")) end = i;
  // The shortest summary is the heading, two counts and an empty line, so index end + 3 must
  // exist, and an empty line must be able to stand before the heading. Everything below takes its
  // positions from end, so there is nothing to go on with otherwise.
  if (end == p.size() || end < 1 || end + 3 >= p.size()) return "no summary\n";

  // The files' reports, in list order.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < end; ++i)
    if (StartsWith(p[i], file_line)) starts.push_back(i);
  if (starts.size() != job.FileCount)
    problem(std::to_string(starts.size()) + " file lines for " + std::to_string(job.FileCount) +
            " files");
  starts.push_back(end - 1);  // the summary's empty line ends the last report

  uint32_t read_errors = 0, logical_errors = 0;
  uint64_t structure_errors = 0;
  std::vector<std::string> expected_errors, failed;
  // The extra last entry gives each file a following start. The second bound keeps FileNames and
  // FileFailed within range when the number of file lines is wrong, which has been noted already.
  for (std::size_t f = 0; f + 1 < starts.size() && f < job.FileCount; ++f) {
    const std::string& name = job.FileNames[f];
    const std::string path = dir + name;
    std::string suffix = settings.Reverse ? Cp(" (с конца)") : "";
    if (p[starts[f]] != file_line + path + suffix) problem("file line of " + name);
    // Its report: from the file line to the empty line before the next one.
    const std::size_t from = starts[f] + 1, to = starts[f + 1] - (f + 2 < starts.size() ? 1 : 0);
    if (from >= to) {
      problem(name + ": nothing after its file line");
      continue;
    }
    const bool ok = p[from] == opened;
    if (!ok && !(StartsWith(p[from], open_failed) && p[from].size() > open_failed.size()))
      problem(name + ": neither opened nor an open failure");
    // -1 stands for a count line not seen, as after an open failure; the limits below raise it to
    // a usable minimum.
    int64_t records = -1, indexes = -1;
    int passes = 0;
    bool has_error = false, skipped = false, deep = false;
    for (std::size_t i = from; i < to; ++i) {
      const std::string& line = p[i];
      if (line == deep_line) {
        if (!settings.Deep || deep) problem(name + ": a structure check not asked for");
        deep = true;
        continue;
      }
      if (StartsWith(line, deep_open_failed)) ++structure_errors;
      // This line begins with "! " too, so it must be tested before the general case. It adds the
      // number it states: three findings shown and 7 left out make 10.
      if (deep && StartsWith(line, deep_left_out)) {
        structure_errors += std::strtoull(line.c_str() + deep_left_out.size(), nullptr, 10);
      } else if (deep && StartsWith(line, "! ")) {
        ++structure_errors;
      }
      // The error list takes a line with '!' anywhere, while only a leading '!' makes the file a
      // failed one. The file line is outside this range, so the check needs a directory and names
      // without '!': with one, the file line would enter the view's list but not this one.
      if (line.find('!') != std::string::npos) expected_errors.push_back(path + " " + line);
      if (!line.empty() && line[0] == '!') has_error = true;
      if (StartsWith(line, file_line)) problem(name + ": a second file line");
      if (StartsWith(line, stat_line) && line.find(indexes_at) != std::string::npos) {
        records = std::atoll(line.c_str() + stat_line.size());
        indexes = std::atoll(line.c_str() + line.find(indexes_at) + indexes_at.size());
      }
      if (StartsWith(line, pass_line)) ++passes;
      if (StartsWith(line, read_error)) {
        ++read_errors;
        const int64_t n = std::atoll(line.c_str() + read_error.size());
        // Forwards the number is the records read plus one, which passes the count in a file
        // that holds more records than it counts; from the end it stays within the count.
        if (n < 1 || (settings.Reverse && n > std::max<int64_t>(records, 0) + 1))
          problem(name + ": read error of record " + std::to_string(n) + " of " +
                  std::to_string(records));
      }
      // Failures to open or close a file have no counter of their own and go into ReadErrors with
      // the failed reads.
      if (StartsWith(line, open_failed) || StartsWith(line, close_failed)) ++read_errors;
      // An unhandled error ends the work on the file, so the number of its passes says nothing and
      // is not checked.
      if (StartsWith(line, unhandled)) ++read_errors, skipped = true;
      if (StartsWith(line, logical)) {
        ++logical_errors;
        // Only the first pass checks fields, so such a line must come after the first pass line
        // and before a second one.
        if (passes != 1) problem(name + ": a logical error in pass " + std::to_string(passes));
      }
    }
    if (ok && !skipped && !settings.NoScan) {
      // With all keys, 4 indexes want 5 passes, one for each key and the physical one; no indexes
      // want 2. The other orders make a single pass, whatever it reads and however it ends.
      const int64_t want =
          settings.ReadOrder == engine::kOrderAllKeys
              ? std::max<int64_t>(indexes, 1) + 1  // the pass of key 0 is made even without keys
              : 1;
      if (passes != want)
        problem(name + ": " + std::to_string(passes) + " passes with " + std::to_string(indexes) +
                " indexes");
    }
    // The two spaces are those of the summary, whose list is compared with these entries in file
    // order.
    if (has_error) failed.push_back("  " + name);
    if (has_error != job.FileFailed[f]) problem(name + ": failure flag differs from its report");
    if (f >= view.reports.size()) {
      problem(name + ": no report");
    } else {
      const engine::FileReport& r = view.reports[f];
      // Report numbers start at 1 while f starts at 0. Comparing the path through the file line
      // also ties the report to what the protocol says.
      if (r.number != f + 1 || p[starts[f]] != file_line + r.path + suffix)
        problem(name + ": report of another file");
      // The report is given the same range that was counted above, without the file line and the
      // empty line that follows the report.
      const std::string found =
          FileReportProblems(r,
                             std::vector<std::string>(p.begin() + static_cast<std::ptrdiff_t>(from),
                                                      p.begin() + static_cast<std::ptrdiff_t>(to)),
                             job.FileFailed[f]);
      if (!found.empty()) problem(found);
    }
  }
  if (view.reports.size() != job.FileCount)
    problem(std::to_string(view.reports.size()) + " reports for " + std::to_string(job.FileCount) +
            " files");
  // The counters are compared with totals taken from the lines alone, so an error counted but not
  // shown, or shown but not counted, comes out here.
  if (job.ReadErrors != static_cast<uint64_t>(read_errors))
    problem("ReadErrors " + std::to_string(job.ReadErrors) + ", lines " +
            std::to_string(read_errors));
  if (job.LogicalErrors != static_cast<uint64_t>(logical_errors))
    problem("LogicalErrors " + std::to_string(job.LogicalErrors) + ", lines " +
            std::to_string(logical_errors));
  if (job.StructureErrors != structure_errors)
    problem("StructureErrors " + std::to_string(job.StructureErrors) + ", lines " +
            std::to_string(structure_errors));
  // The comparison is of whole lists, so the order of the files and of the lines within them
  // counts as well.
  if (view.errors != expected_errors) problem("the error list differs from the '!' lines");

  // The summary: counts, then the failed files when there were errors.
  std::vector<std::string> summary(p.begin() + static_cast<std::ptrdiff_t>(end), p.end());
  std::vector<std::string> want = {Cp("Обработка завершена"),
                                   Cp("Ошибок чтения     : ") + std::to_string(job.ReadErrors),
                                   Cp("Логических ошибок : ") + std::to_string(job.LogicalErrors)};
  if (settings.Deep)
    want.push_back(Cp("Ошибок структуры : ") + std::to_string(job.StructureErrors));
  want.push_back("");
  // The list of failed files depends on the counters, not on the failure flags. With one read
  // error in a.dbt, the heading and "  a.dbt" follow the empty line; with all counters at 0, the
  // empty line is the last.
  if (job.ReadErrors != 0 || job.LogicalErrors != 0 || job.StructureErrors != 0) {
    want.push_back(Cp("Файлы с ошибками :"));
    want.insert(want.end(), failed.begin(), failed.end());
  }
  // The summary reaches to the protocol's end, so a line added after it is a difference too.
  if (summary != want) problem("summary:\n" + Readable(summary));
  return problems;
}

}  // namespace enginetest
