// A pass by key in pieces: each piece a range of the key's index, read by a worker of the
// parallel run with a reader of its own, and told of by the pass's worker in the walk's order.
//
// What is told is what a walk in one go would tell: the pieces' records one after another,
// numbered as that walk numbers them, with their key-field findings and the progress between
// them. A walk in one go also checks across the ranges (no index page entered twice, every
// leaf at one depth, no more records than the file counts, each range ending where the next
// begins); a piece that fails one of those, or meets damage, a read error or more findings
// than it may hold, is not told of: the pass reads on in one go from there (from the start,
// passing over the records told of), and so meets the damage where one walk would.
#include <algorithm>
#include <vector>

#include "btrfile/file_engine.h"
#include "engine/my_thread.h"
#include "engine/parallel_run.h"

namespace engine {
namespace {

constexpr int32_t kOpenModeReadOnly = -2;
// A piece is worth a reader of its own from about this many records on.
constexpr int64_t kRecordsPerPiece = 8192;
// Pieces per worker: more than one, so that the workers that end early take some from the
// others.
constexpr unsigned kPiecesPerWorker = 2;

btrfile::FileEngine* OurEngine() {
  return dynamic_cast<btrfile::FileEngine*>(&btr::CurrentEngine());
}

// Whether the piece read as a walk in one go would have read that range, given what the
// pieces before it met (`pages`, `leaf_depth`, `told` records): see the top of the file.
bool Joins(PieceResult& piece, bool last, const std::vector<uint64_t>& pages,
           std::size_t leaf_depth, int64_t told) {
  if (!piece.opened || piece.failed || piece.full || !piece.facts_known) return false;
  btrfile::IndexPieceFacts& facts = piece.facts;
  if (!piece.stopped && facts.ended_at_place == last) return false;
  if (leaf_depth != 0 && facts.leaf_depth != 0 && facts.leaf_depth != leaf_depth) return false;
  if (told + piece.records > int64_t{facts.record_limit}) return false;
  std::sort(piece.facts.pages.begin(), piece.facts.pages.end());
  return std::none_of(facts.pages.begin(), facts.pages.end(), [&](uint64_t page) {
    return std::binary_search(pages.begin(), pages.end(), page);
  });
}

}  // namespace

MyThread::Pieces MyThread::ReadInPieces(int64_t& read, const std::function<void()>& counted) {
  btrfile::FileEngine* engine = OurEngine();
  if (engine == nullptr || pool_->jobs() < 2 || settings_.NoScan) return Pieces::kNone;
  const unsigned pieces = static_cast<unsigned>(
      std::min<int64_t>(int64_t{pool_->jobs()} * kPiecesPerWorker,
                        std::max<int64_t>(FileRecords, 0) / kRecordsPerPiece));
  if (pieces < 2) return Pieces::kNone;
  std::vector<btrfile::IndexPlace> places;
  if (!engine->PlanKeyPieces(BTI->PosBlock.data(), BTI->KeyNumber, pieces, places))
    return Pieces::kNone;
  PieceGroup& group = *pool_->OfferPieces(*this, BTI->KeyNumber, std::move(places));
  // Once the pieces are let go, the reader is the pass's again, at its start.
  struct Release {
    ParallelRun& run;
    PieceGroup& group;
    btr::TMyBTI& reader;
    btrfile::FileEngine& engine;
    ~Release() {
      run.ReleasePieces(group);
      engine.LimitKeyWalk(reader.PosBlock.data(), -1, nullptr, nullptr);
      reader.Reset();
    }
  } release{*pool_, group, *BTI, *engine};

  std::vector<uint64_t> pages;  // entered by the pieces told of, in order of their numbers
  std::size_t leaf_depth = 0;
  int64_t first_number = 0;  // reading backwards: the number the first record read is below
  for (std::size_t i = 0; i < group.tasks.size(); ++i) {
    PieceResult& piece = pool_->AwaitPiece(group, i, *this);
    if (!Joins(piece, i + 1 == group.tasks.size(), pages, leaf_depth, read))
      return piece.stopped || Terminated() ? Pieces::kStopped : Pieces::kRest;
    const auto middle =
        pages.insert(pages.end(), piece.facts.pages.begin(), piece.facts.pages.end());
    std::inplace_merge(pages.begin(), middle, pages.end());
    piece.facts.pages = {};
    if (leaf_depth == 0) leaf_depth = piece.facts.leaf_depth;
    // A reader going backwards takes the record count at its first read, as ReadPrev does
    // (which a stop before the first read never makes).
    if (Backward && i == 0 && (piece.records > 0 || !piece.stopped))
      first_number = int64_t{BTI->RecordCount()} + 1;
    std::size_t f = 0;
    for (int64_t r = 0; r < piece.records; ++r) {
      for (; f < piece.findings.size() && piece.findings[f].record == r; ++f) {
        const int64_t n = read + 1;
        const int32_t number =
            static_cast<int32_t>(static_cast<uint32_t>(Backward ? first_number - n : n));
        Line = piece.findings[f].text;
        TellLogicalError(checked_fields_[piece.findings[f].field], number);
      }
      counted();
    }
    piece.findings = {};
    if (piece.stopped || Terminated()) return Pieces::kStopped;
  }
  return Pieces::kWhole;
}

void MyThread::ReadPiece(MyThread& owner, PieceTask& task) {
  PieceResult& result = task.result;
  const PieceGroup& group = *task.group;
  btrfile::FileEngine* engine = OurEngine();
  // The pass's worker reads its pieces with its own reader, which ReadInPieces sets back for
  // the pass; another worker with a reader kept for the pieces of one file.
  const bool own = &owner == this;
  if (!own) {
    if (!piece_reader_) piece_reader_ = std::make_unique<btr::TMyBTI>();
    if (piece_reader_->Opened && piece_reader_->FileName != owner.BTI->FileName) ClosePieceReader();
    btr::TMyBTI& reader = *piece_reader_;
    if (!reader.Opened) {
      reader.FileName = owner.BTI->FileName;
      reader.Owner = owner.BTI->Owner;
      reader.OpenMode = kOpenModeReadOnly;
      reader.StatBuffer.fill(0);
      try {
        reader.Open();
      } catch (...) {
        reader.Opened = false;
      }
    }
  }
  btr::TMyBTI& reader = own ? *BTI : *piece_reader_;
  if (!reader.Opened || engine == nullptr ||
      !engine->LimitKeyWalk(reader.PosBlock.data(), group.key, task.after, task.last))
    return;
  result.opened = true;
  reader.SelectKey(group.key);
  reader.Reset();
  // The key-field checks of the pass's worker, with its fields, kept in the piece.
  const bool check = owner.CheckRecords;
  if (!own && check) {
    KeyFields = owner.KeyFields;
    KeyFieldCount = owner.KeyFieldCount;
    checked_fields_ = owner.checked_fields_;
  }
  const bool was_checking = CheckRecords;
  CheckRecords = check;
  piece_ = &result;
  piece_room_ = group.finding_room;
  piece_records_ = 0;
  if (!own) BTI.swap(piece_reader_);
  try {
    while (!(result.stopped = Terminated() || group.cancel.load(std::memory_order_relaxed)) &&
           NextRecord()) {
      if (CheckRecords) CheckRecordFields();
      ++piece_records_;
      if (result.finding_bytes > piece_room_) {
        result.full = true;
        break;
      }
    }
    result.facts_known = engine->KeyPieceFacts(BTI->PosBlock.data(), result.facts);
  } catch (...) {
    result.failed = true;
  }
  if (!own) BTI.swap(piece_reader_);
  result.records = piece_records_;
  piece_ = nullptr;
  CheckRecords = was_checking;
}

void MyThread::ClosePieceReader() {
  if (!piece_reader_ || !piece_reader_->Opened) return;
  try {
    piece_reader_->Close();
  } catch (...) {
    piece_reader_->Opened = false;
  }
}

}  // namespace engine
