// btrcheck-fuzz-seeds DIR: writes into the directory DIR small sound data files to start the
// fuzzers' corpus from: the shapes of the damage tests (5.x and 6.x, fixed and variable-length,
// typed, segmented, duplicate and null keys, ACS) in every page size they fit, empty, with a few
// records and with a few pages of them, and short variable parts, so that each seed stays a few
// pages long. Every seed carries an index per key; a few have indexes of three entries a page,
// so that a few records make a tree several levels deep.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/btr_writer.h"
#include "tests/support/damage.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];  // made by the caller
  int written = 0;
  for (const btrdamage::Template& t : btrdamage::Templates()) {
    for (uint16_t page_size : {512, 1024, 2048, 4096}) {
      for (std::size_t records : {0, 3, 40}) {
        btrtest::FileSpec spec = t.shape;
        spec.page_size = page_size;
        std::vector<std::vector<uint8_t>> rs;
        const std::size_t max_var = t.max_var > 0 ? 300 : 0;
        for (std::size_t i = 0; i < records; ++i)
          rs.push_back(btrdamage::TemplateRecord(i, spec.record_length, max_var));
        const std::string name =
            std::string(t.name) + "-" + std::to_string(page_size) + "-" + std::to_string(records);
        std::string error;
        // A shape whose slot does not fit the page is left out.
        if (btrtest::WriteBtrieveFile((dir / name).string(), spec, rs, nullptr, &error)) ++written;
        spec.index_page_entries = 3;
        if (records == 40 && page_size == 1024 &&
            btrtest::WriteBtrieveFile((dir / (name + "-deep")).string(), spec, rs, nullptr, &error))
          ++written;
      }
    }
  }
  std::printf("%d seeds in %s\n", written, dir.c_str());
  return written > 0 ? 0 : 1;
}
