// Every page of a data file is one thing. 6.x: each physical page past the FCRs and the page
// allocation table is under an entry of the table (current or shadow), no physical page is
// under two logical pages, each typed entry names a page that names itself so, and each index
// page of key n is one that key's walk reached. 5.x: each page is the FCR, the ACS page, a
// data page, a variable page or an index page a walk reached.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "deepcheck/deep_check.h"
#include "deepcheck/page_bits.h"

namespace btrfile {
class OpenFile;
}

namespace deepcheck {

// What the earlier parts of the check learnt about the pages, a bit per page each.
struct PageFacts {
  PageBits reached;              // physical index pages the walks entered
  std::vector<bool> walk_whole;  // per key: its walk went through the whole tree
  PageBits data_pages;           // pages the record pass read as sound data pages (6.x
                                 // logical, 5.x physical numbers)
  bool records_whole = false;    // the record pass read every candidate page
  PageBits variable;             // 5.x: physical pages holding fragments of records
  bool variable_known = false;   // every record's fragment chain was followed
};

void CheckPages(btrfile::OpenFile& file, const PageFacts& facts,
                const std::function<void(const Finding&)>& found,
                const std::function<bool()>& stopped);

}  // namespace deepcheck
