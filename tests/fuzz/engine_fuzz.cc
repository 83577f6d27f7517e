// Fuzzer of our engine: the input is the image of a data file, and it is driven through a whole
// session (open, stat, steps forwards and backwards, every key from either end, data buffers
// ample and short, close) by the session of the seeded damage test. Any call answering a status
// the engine does not give for it, a byte written past a buffer, a pass that runs past the
// records the file can hold, a file left open or changed ends the fuzzer with the input; so do
// the sanitizers' findings, a hang (-timeout) and a runaway allocation (-malloc_limit_mb).
// Each input runs three times: with the engine's caches as they are, with caches of one single
// page and one chunk, where every read lets go of the bytes an earlier one handed out, and with
// mapping refused, where pages are read with pread into a cache of a few single pages and of
// 192 KiB of chunks. Then the engine's own reader scans it, reads each record it met again by
// its address and scans it once more, with the smallest caches and with the default ones on
// both read paths.
// Last, each key's walk is cut into pieces as the several-worker pass cuts it, and each piece
// walked from either end (for the sanitizers and the hang limit: which answers the pieces owe
// a damaged index is the pass's to judge, and the check fuzzer's runs are of one worker).
// Where the input's last byte asks for it (btrfuzz::Growth), all of it runs again over the
// input's image grown past the read-ahead's chunks.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "btrfile/file_engine.h"
#include "btrfile/index_range.h"
#include "btrfile/open_file.h"
#include "btrfile/page_source.h"
#include "platform/mapped_file.h"
#include "tests/fuzz/fuzz_image.h"
#include "tests/support/btr_writer.h"
#include "tests/support/engine_session.h"

namespace {

// The problems of one session over the memory file as it is now.
std::string SessionProblems(uint64_t size, uint32_t short_buffer) {
  btrfile::FileEngine engine;
  btrdamage::Session session(engine);
  session.set_file_size(size);
  std::string problems = session.Run(btrfuzz::ImagePath(), short_buffer);
  if (engine.open_count() != 0) problems += "files left open\n";
  return problems;
}

// The problems of a scan of the memory file in physical order by the engine's own reader, and
// of reading each record it visited again by its address, from the last back to the first:
// each must read, and give the bytes the scan gave. A second scan after those reads must meet
// the same records (with the smallest caches, its chunks are copied out of the mapping that the
// reads by address filled).
std::string ScanProblems() {
  std::unique_ptr<btrfile::OpenFile> file;
  if (btrfile::OpenFile::Open(btrfuzz::ImagePath(), file) != 0) return "";
  std::vector<btrfile::RecordAddress> addresses;
  std::vector<std::vector<uint8_t>> records;
  file->ForEachRecord([&](btrfile::RecordAddress a, std::span<const uint8_t> r) {
    addresses.push_back(a);
    records.emplace_back(r.begin(), r.end());
    return true;
  });
  std::vector<uint8_t> record;
  for (std::size_t i = addresses.size(); i-- > 0;) {
    if (file->ReadRecordAt(addresses[i], record) != 0)
      return "record " + std::to_string(i) + " of the scan does not read by its address\n";
    if (record != records[i])
      return "record " + std::to_string(i) + " of the scan reads otherwise by its address\n";
  }
  std::size_t again = 0;
  bool same = true;
  file->ForEachRecord([&](btrfile::RecordAddress a, std::span<const uint8_t> r) {
    same = again < addresses.size() && a == addresses[again] &&
           std::equal(r.begin(), r.end(), records[again].begin(), records[again].end());
    ++again;
    return same;
  });
  if (!same || again != addresses.size())
    return "the scan after the reads by address met other records (" + std::to_string(again) +
           " of " + std::to_string(addresses.size()) + ")\n";
  return "";
}

// Each key's walk cut into up to four pieces through the engine, as the several-worker pass
// cuts it, each piece walked forwards and then backwards (the backward walk of a piece ends at
// its `after` place), and the facts of each taken.
void WalkPieces() {
  btrfile::FileEngine engine;
  std::vector<uint8_t> pos(btr::kPosBlockSize), key(btr::kKeyBufferSize), data(65536);
  const std::string path = btrfuzz::ImagePath();
  std::copy(path.begin(), path.end(), key.begin());
  uint8_t owner = 0;
  uint32_t length = 1;
  if (engine.Call(btr::kOpOpen, pos.data(), &owner, &length, key.data(), 1, -2, nullptr) != 0)
    return;
  for (int k = 0; k < 4; ++k) {
    std::vector<btrfile::IndexPlace> places;
    if (!engine.PlanKeyPieces(pos.data(), k, 4, places)) continue;
    for (std::size_t i = 0; i <= places.size(); ++i) {
      const btrfile::IndexPlace* after = i == 0 ? nullptr : &places[i - 1];
      const btrfile::IndexPlace* last = i == places.size() ? nullptr : &places[i];
      for (const auto& [first, next] : {std::pair{btr::kOpGetFirst, btr::kOpGetNext},
                                        std::pair{btr::kOpGetLast, btr::kOpGetPrevious}}) {
        if (!engine.LimitKeyWalk(pos.data(), k, after, last)) continue;
        uint16_t op = first;
        // A piece holds at most the records the file can hold; the bound keeps a loop short.
        for (int n = 0; n < 4096; ++n, op = next) {
          length = static_cast<uint32_t>(data.size());
          if (engine.Call(op, pos.data(), data.data(), &length, key.data(),
                          static_cast<uint8_t>(key.size() - 1), static_cast<int8_t>(k),
                          nullptr) != btr::kStatusSuccess)
            break;
        }
        btrfile::IndexPieceFacts facts;
        engine.KeyPieceFacts(pos.data(), facts);
      }
    }
    engine.LimitKeyWalk(pos.data(), -1, nullptr, nullptr);
  }
  length = 0;
  engine.Call(btr::kOpClose, pos.data(), nullptr, &length, key.data(), 0, 0, nullptr);
  if (engine.open_count() != 0) btrfuzz::Fail("the walk in pieces left the file open\n");
}

// The problems of the runs over one image: the sessions on the three read paths, the scans, the
// walk in pieces, and whether the file was left as it was.
std::string ImageProblems(const uint8_t* data, std::size_t size) {
  btrfuzz::SetImage(data, size);
  // The short buffer of the session varies with the input, from none to a few fields.
  const auto short_buffer = static_cast<uint32_t>(size % 50);
  std::string problems = SessionProblems(size, short_buffer);
  btrfile::PageSource::SetCacheLimitsForTesting(1, 1);
  const std::string small = SessionProblems(size, short_buffer);
  const std::string small_scan = ScanProblems();
  // Reads by key and by address out of a mapping, or with pread where there is none: on the
  // second path a cache of a few single pages, whose frames are handed on in turn, and chunks
  // of 192 KiB, one read ahead and two single blocks: a grown image's passes fill it, and it
  // lets go of the chunks used least of late, a pass's and the ones it overlaps among them.
  plat::AllowFileMapping(false);
  btrfile::PageSource::SetCacheLimitsForTesting(192 * 1024, 8192);
  const std::string unmapped = SessionProblems(size, short_buffer);
  btrfile::PageSource::SetCacheLimitsForTesting(0, 0);
  const std::string unmapped_scan = ScanProblems();
  plat::AllowFileMapping(true);
  if (!small.empty()) problems += "with the smallest caches:\n" + small;
  if (!small_scan.empty()) problems += "scan with the smallest caches:\n" + small_scan;
  if (!unmapped.empty()) problems += "with a few single pages, unmapped:\n" + unmapped;
  problems += ScanProblems();
  WalkPieces();
  if (!unmapped_scan.empty()) problems += "unmapped:\n" + unmapped_scan;
  if (!btrfuzz::ImageIs(data, size)) problems += "the file was changed\n";
  return problems;
}

}  // namespace

// Proves once that the engine opens the memory file by its path: a sound written file must
// give a clean session, or every input would be refused unseen.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  btrtest::FileSpec spec;
  spec.format = btrtest::Format::k60, spec.page_size = 512, spec.record_length = 16;
  spec.keys = {{{btrdamage::Seg(0, 4, 0x0100, 1)}}};
  std::vector<std::vector<uint8_t>> records;
  for (uint8_t i = 1; i <= 20; ++i) records.push_back(std::vector<uint8_t>(16, i));
  std::string error;
  btrtest::WriteReport report;
  if (!btrtest::WriteBtrieveFile(btrfuzz::ImagePath(), spec, records, &report, &error))
    btrfuzz::Fail("cannot write the sound file: " + error + "\n");
  btrfile::FileEngine engine;
  std::vector<uint8_t> pos(btr::kPosBlockSize), key(btr::kKeyBufferSize);
  const std::string path = btrfuzz::ImagePath();
  std::copy(path.begin(), path.end(), key.begin());
  uint8_t owner = 0;
  uint32_t length = 1;
  const int16_t open =
      engine.Call(btr::kOpOpen, pos.data(), &owner, &length, key.data(), 1, -2, nullptr);
  if (open != 0) btrfuzz::Fail("the sound file did not open: " + std::to_string(open) + "\n");
  length = 0;
  engine.Call(btr::kOpClose, pos.data(), nullptr, &length, key.data(), 0, 0, nullptr);
  const std::string problems = SessionProblems(report.file_size, 7);
  if (!problems.empty()) btrfuzz::Fail("the sound file:\n" + problems);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string problems = ImageProblems(data, size);
  const std::vector<uint8_t> grown = btrfuzz::Grown(data, size, btrfuzz::GrowthOf(data, size));
  if (!grown.empty())
    if (const std::string more = ImageProblems(grown.data(), grown.size()); !more.empty())
      problems += "grown to " + std::to_string(grown.size()) + " bytes:\n" + more;
  if (!problems.empty()) btrfuzz::Fail(problems);
  return 0;
}
