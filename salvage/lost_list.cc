// The lines of the lost list.
#include "salvage/lost_list.h"

namespace salvage {
namespace {

// Turns the findings of a salvage into sentences for a person, each sent to the output file as one
// line. The constructor already writes the heading, so the output file must have been created by
// then, or that line is silently dropped; it must also outlive the list, which holds only a
// reference. SalvageFile then reports either a failed open or the losses as gathering meets them,
// and closes with Finish. Nothing here returns an error: a failed write stays in the output file,
// where the caller finds it on completing it.
std::string Status(int16_t status) {
  return "status " + std::to_string(status);
}

}  // namespace

LostList::LostList(OutputFile& out, const std::string& source, uint32_t page_size)
    : out_(out), page_size_(page_size) {
  Line("Salvage of " + source);
}

void LostList::Line(const std::string& text) {
  out_.Write(text);
  out_.Write(std::string_view("\n"));
}

std::string LostList::Where(uint64_t address) const {
  // A page size of zero means the file was never opened, so no layout is known and dividing would
  // trap. Otherwise, with 512-byte pages, address 1030 is shown as page 2, offset 6.
  if (page_size_ == 0) return "address " + std::to_string(address);
  return "address " + std::to_string(address) + " (page " + std::to_string(address / page_size_) +
         ", offset " + std::to_string(address % page_size_) + ")";
}

void LostList::Add(const Loss& loss) {
  const std::string key = "key " + std::to_string(loss.key);
  switch (loss.kind) {
    case Loss::Kind::kDataPage:
      // The range includes both ends, hence the minus one: first record 11 with 10 slots reads
      // "records 11 to 20".
      Line("Data page " + std::to_string(loss.page) + " cannot be read (" + Status(loss.status) +
           "): its records are lost unless an index leads to them; in physical order they are " +
           "records " + std::to_string(loss.first_record) + " to " +
           std::to_string(loss.first_record + loss.slots - 1) + " at most (" +
           std::to_string(loss.slots) + " slots).");
      break;
    case Loss::Kind::kTableRest:
      Line("The page allocation table cannot be read from logical page " +
           std::to_string(loss.page) + " on: the data pages it maps there are lost, records " +
           std::to_string(loss.first_record) +
           " on in physical order, unless an index leads to them.");
      break;
    case Loss::Kind::kPagesPastEnd:
      // For this kind first_record carries the header's page count, not a record number.
      Line("The header counts " + std::to_string(loss.first_record) +
           " pages in use, but the file ends before page " + std::to_string(loss.page) +
           ": the records of the pages past its end are lost unless an index leads to them.");
      break;
    case Loss::Kind::kRecord:
      // A negative key marks a record met in physical order; key 0 is a real index, so the test
      // must stay strictly below zero.
      if (loss.key < 0) {
        Line("Record " + std::to_string(loss.first_record) + " in physical order, at " +
             Where(loss.address) + ", cannot be read (" + Status(loss.status) + ").");
      } else {
        Line("The index of " + key + " leads to a record at " + Where(loss.address) +
             " that cannot be read (" + Status(loss.status) + ").");
      }
      break;
    case Loss::Kind::kIndexPage:
      Line("Index page " + std::to_string(loss.page) + " of " + key +
           " cannot be read: the records under it are reached only by the other paths.");
      break;
    case Loss::Kind::kIndex:
      Line("The index of " + key + " cannot be walked: its key definition does not describe it.");
      break;
    case Loss::Kind::kChain:
      Line("The duplicate chain of " + key + " breaks at " + Where(loss.address) +
           ": its records past there are read back from its last one.");
      break;
  }
}

void LostList::NotOpened(int16_t status) {
  Line("The file cannot be opened (" + Status(status) + "): no record could be read.");
}

void LostList::UnfinishedChange() {
  Line(
      "The header marks the file as left in the middle of a change (it needs recovery): the "
      "record being changed then may be written as it was before or half changed.");
}

void LostList::Finish(const Totals& totals) {
  Line("Records in the header: " + std::to_string(totals.expected) +
       "; salvaged: " + std::to_string(totals.written()) + " (" + std::to_string(totals.physical) +
       " in physical order, " + std::to_string(totals.through_index) + " only through an index).");
  // The counts are unsigned: with 5 expected and 7 written, a plain subtraction would wrap to a
  // huge number, so a surplus shows as 0 missing.
  const uint64_t missing =
      totals.expected > totals.written() ? totals.expected - totals.written() : 0;
  Line("Summary: " + std::to_string(totals.written()) + " of " + std::to_string(totals.expected) +
       " records salvaged, " + std::to_string(missing) + " missing; " +
       std::to_string(totals.records_lost) + " records and " + std::to_string(totals.pages_lost) +
       " data pages that could not be read.");
}

}  // namespace salvage
