// Fuzzer of the whole check: the input is the image of a data file, and the check runs over it
// through the record reader and our engine, with the key-field checks on, in physical order,
// by key 0 and by every key, forwards and from the end, and with the structure check (--deep):
// after a physical pass that hands it the pages it read, after a pass by key that hands it none,
// and once with mapping refused and a salvage of the file into a directory of the fuzzer's own
// after the check. Every run must end, and its protocol,
// counters, error list and summary must agree with one another; the file must be closed and
// left unchanged. The structure check runs again by itself with its fragments in ranges of one
// page, and must find line for line what the one range finds, and with narrowed looks of 64
// records, which must find the same lines (in the order of their looks). Where the input's last
// byte asks for it (btrfuzz::Growth), all of it runs again over the input's image grown past the
// read-ahead's chunks, or past the 10 000 logical errors the report keeps. A finding ends the
// fuzzer with the input, as the sanitizers' findings, a hang (-timeout) and a runaway allocation
// (-malloc_limit_mb) do.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "btrfile/file_engine.h"
#include "btrfile/open_file.h"
#include "btrieve/engine_api.h"
#include "deepcheck/deep_check.h"
#include "engine/check_settings.h"
#include "engine/file_salvager.h"
#include "engine/job_state.h"
#include "engine/recording_view.h"
#include "platform/handover.h"
#include "platform/mapped_file.h"
#include "platform/regional.h"
#include "salvage/salvage_file.h"
#include "tests/engine/run_consistency.h"
#include "tests/fuzz/fuzz_image.h"

namespace {

// Our engine for the runs of one input: a file it keeps open shows in its count.
class ScopedEngine {
 public:
  ScopedEngine() { btr::SetCurrentEngine(&engine_); }
  ~ScopedEngine() { btr::SetCurrentEngine(nullptr); }
  const btrfile::FileEngine& engine() const { return engine_; }

 private:
  btrfile::FileEngine engine_;
};

// Salvages the image into a directory made for the process and removed at its end: the outputs
// of one input replace those of the one before.
class TempSalvager final : public engine::FileSalvager {
 public:
  TempSalvager() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/btrcheck-fuzz-salvage-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) btrfuzz::Fail("cannot make a salvage directory\n");
    dir_ = pattern;
  }
  ~TempSalvager() override {
    const std::string name = btrfuzz::ImageName();
    ::unlink(salvage::SequentialPath(dir_, name).c_str());
    ::unlink(salvage::LostListPath(dir_, name).c_str());
    ::rmdir(dir_.c_str());
  }
  engine::SalvageReport Salvage(const std::string& path) override {
    const salvage::FileResult result = salvage::SalvageFile(path, dir_, btrfuzz::ImageName(), path);
    engine::SalvageReport report;
    if (!result.error.empty()) return report;
    report.records_written = static_cast<int64_t>(result.written);
    report.records_expected = static_cast<int64_t>(result.expected);
    report.records_lost = static_cast<int64_t>(std::max(result.lost, result.missing));
    report.output = salvage::SequentialPath(dir_, btrfuzz::ImageName());
    return report;
  }

 private:
  std::string dir_;
};

// The structure check's findings, each line with its page, record and address.
std::string DeepFindings(uint64_t fragment_bytes, uint64_t narrow_bytes) {
  std::unique_ptr<btrfile::OpenFile> file;
  if (btrfile::OpenFile::Open(btrfuzz::ImagePath(), file) != 0) return "not opened\n";
  std::string out;
  deepcheck::Hooks hooks;
  hooks.stopped = [] { return false; };
  hooks.fragment_bytes = fragment_bytes;
  hooks.narrow_bytes = narrow_bytes;
  hooks.found = [&](const deepcheck::Finding& f) {
    out += f.text + " " + std::to_string(f.page.value_or(0)) + " " +
           std::to_string(f.record.value_or(0)) + " " + std::to_string(f.address.value_or(0)) +
           "\n";
  };
  if (!deepcheck::CheckFile(*file, hooks)) out += "stopped\n";
  return out;
}

std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // Served on this thread, which runs every input.
  static plat::HandoverQueue handover;
  static const plat::FixedRegionalFormats regional{"dd.mm.yyyy", '.', "hh:nn:ss", ':'};
  static const auto job = std::make_unique<engine::JobState>();
  static TempSalvager salvager;
  // Every run over one image: the problems found.
  const auto check = [&](const uint8_t* image, std::size_t image_size, bool grown) {
    btrfuzz::SetImage(image, image_size);
    ScopedEngine use;
    std::string problems;
    struct Variant {
      uint8_t order;
      bool reverse;
      bool deep;
      bool unmapped_and_salvaged = false;
    };
    for (const Variant v :
         {Variant{engine::kOrderPhysical, false, false},
          Variant{engine::kOrderPhysical, true, false},
          Variant{engine::kOrderPhysical, false, true},
          Variant{engine::kOrderPhysical, false, true, true},
          Variant{engine::kOrderKey0, false, false}, Variant{engine::kOrderKey0, true, false},
          Variant{engine::kOrderKey0, false, true}, Variant{engine::kOrderAllKeys, false, false},
          Variant{engine::kOrderAllKeys, true, false}}) {
      // A grown image's structure check runs once, unmapped: it costs as much as all the
      // passes together, and the pages it reads through are copies of the ones met already.
      if (grown && v.deep && !v.unmapped_and_salvaged) continue;
      const uint8_t order = v.order;
      const bool reverse = v.reverse;
      {
        engine::CheckSettings settings;
        settings.ReadOrder = order;
        settings.Reverse = reverse;
        settings.Deep = v.deep;
        settings.CheckRec = true;
        settings.SayStru = true;
        if (v.unmapped_and_salvaged) settings.Salvage = &salvager;
        plat::AllowFileMapping(!v.unmapped_and_salvaged);
        engine::RecordingView view;
        const std::string what = "order " + std::to_string(order) +
                                 (reverse ? ", reverse" : ", forwards") + (v.deep ? ", deep" : "") +
                                 (v.unmapped_and_salvaged ? ", unmapped, salvaged" : "");
        std::string found =
            enginetest::RunToTheEnd(settings, *job, btrfuzz::kFdDirectory, btrfuzz::ImageName(),
                                    view, handover, regional, what);
        if (job->FileCount != 1) found += "the listing did not find the file alone\n";
        found += enginetest::ProtocolProblems(view, *job, settings, btrfuzz::kFdDirectory);
        if (use.engine().open_count() != 0) found += "the file was left open\n";
        if (!found.empty())
          problems += what + ":\n" + found + "protocol:\n" + enginetest::Readable(view.protocol);
      }
    }
    plat::AllowFileMapping(true);
    if (!btrfuzz::ImageIs(image, image_size)) problems += "the file was changed\n";
    if (grown) return problems;
    const std::string one = DeepFindings(uint64_t{32} << 20, uint64_t{16} << 20);
    if (const std::string ranged = DeepFindings(32, uint64_t{16} << 20); one != ranged)
      problems += "the structure check in ranges found otherwise:\none range:\n" + one +
                  "ranges of one page:\n" + ranged;
    // Narrowed looks name the differing records look by look, so their lines come in another
    // order where the differences need several looks: the same lines, not the same order.
    if (const std::string narrowed = DeepFindings(32, 1); SortedLines(one) != SortedLines(narrowed))
      problems += "the structure check in narrowed looks found otherwise:\none look:\n" + one +
                  "looks of 64 records:\n" + narrowed;
    return problems;
  };
  std::string problems = check(data, size, false);
  const std::vector<uint8_t> grown = btrfuzz::Grown(data, size, btrfuzz::GrowthOf(data, size));
  if (!grown.empty())
    if (const std::string more = check(grown.data(), grown.size(), true); !more.empty())
      problems += "grown to " + std::to_string(grown.size()) + " bytes:\n" + more;
  if (!problems.empty()) btrfuzz::Fail(problems);
  return 0;
}
