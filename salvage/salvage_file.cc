// One file's salvage: open, gather, write both outputs, rename them into place.
#include "salvage/salvage_file.h"

#include <sys/stat.h>

#include <memory>

#include "btrfile/open_file.h"
#include "salvage/gather.h"
#include "salvage/lost_list.h"
#include "salvage/output_file.h"
#include "salvage/sequential_writer.h"

namespace salvage {
namespace {

// Hands the records to the sequential file and the losses to the lost list as they come.
class Writers final : public Findings {
 public:
  Writers(OutputFile& sequential, LostList& lost)
      : records_(sequential), out_(sequential), lost_(lost) {}
  bool Record(std::span<const uint8_t> record) override {
    records_.Record(record);
    return !out_.failed();  // a full disk ends the gathering
  }
  void Lost(const Loss& loss) override { lost_.Add(loss); }

 private:
  SequentialWriter records_;
  OutputFile& out_;
  LostList& lost_;
};

}  // namespace

std::string SequentialPath(const std::string& out_dir, const std::string& name) {
  return out_dir + "/" + name + ".seq";
}

std::string LostListPath(const std::string& out_dir, const std::string& name) {
  return out_dir + "/" + name + ".lost.txt";
}

FileResult SalvageFile(const std::string& data_path, const std::string& out_dir,
                       const std::string& name, const std::string& shown) {
  FileResult result;
  // The outputs may be read by whoever may read the data file, and changed by their owner.
  struct stat st {};
  const unsigned mode = ::stat(data_path.c_str(), &st) == 0 ? ((st.st_mode & 0444) | 0200) : 0644;
  OutputFile sequential, lost;
  if (!sequential.Create(SequentialPath(out_dir, name), mode)) {
    result.error = sequential.error();
    return result;
  }
  if (!lost.Create(LostListPath(out_dir, name), mode)) {
    result.error = lost.error();
    return result;
  }
  std::unique_ptr<btrfile::OpenFile> file;
  const int16_t status = btrfile::OpenFile::Open(data_path, file, /*salvaging=*/true);
  Totals totals;
  if (status != 0) {
    result.open_status = status;
    LostList list(lost, shown, 0);
    list.NotOpened(status);
    list.Finish(totals);
  } else {
    result.opened = true;
    LostList list(lost, shown, file->layout().page_size);
    if (file->layout().unfinished_change) list.UnfinishedChange();
    Writers writers(sequential, list);
    totals = Gather(*file, writers);
    list.Finish(totals);
  }
  SequentialWriter(sequential).Finish();
  // Both complete before either takes its final name: a full disk leaves neither there.
  for (OutputFile* out : {&sequential, &lost}) {
    if (!out->Complete()) {
      result.error = out->error();
      return result;
    }
  }
  for (OutputFile* out : {&sequential, &lost}) {
    if (!out->Publish()) {
      result.error = out->error();
      return result;
    }
  }
  result.expected = totals.expected;
  result.written = totals.written();
  result.lost = totals.records_lost;
  result.missing = totals.expected > totals.written() ? totals.expected - totals.written() : 0;
  return result;
}

}  // namespace salvage
