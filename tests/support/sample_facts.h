// What is known of the real sample files beside the project, for the tests that read them.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace btrtest {

// WGSMENU2.DAT in physical order, which is also its key 0 order: each record's key and its
// total length.
inline const std::vector<std::pair<std::string_view, std::size_t>>& Wgsmenu2Records() {
  static const std::vector<std::pair<std::string_view, std::size_t>> records = {
      {"AACCOUNT", 448},  {"ADLTAGGED", 450}, {"ADOORS", 448},    {"AEMAIL", 448},
      {"AEXIT", 448},     {"AEXIT2", 450},    {"AFINGER", 450},   {"AFORUMS", 448},
      {"AFTP", 450},      {"AFTPMENU", 828},  {"AGLOBALS", 448},  {"AHELP", 448},
      {"AHOST", 450},     {"AINFO", 828},     {"ALIBRARY", 448},  {"ANETWORK", 1080},
      {"APOLLS", 448},    {"AQWK", 448},      {"AREGISTRY", 448}, {"AREMOTE", 448},
      {"ARLOGIN", 450},   {"ATELE", 450},     {"ATELNET", 450},   {"ATOP", 2214},
      {"AWORLNK", 450},   {"AYOURSYS", 448},  {"CACCOUNT", 450},  {"CBROADCAST", 450},
      {"CCSFTP", 450},    {"CDOORS", 450},    {"CFINGER", 450},   {"CHOST", 450},
      {"CLIBRARY", 450},  {"CMESSAGE", 450},  {"CNETWORK", 1080}, {"CPOLLS", 450},
      {"CREGISTRY", 450}, {"CREMOTE", 450},   {"CRLOGIN", 450},   {"CTELE", 448},
      {"CTELNET", 450},   {"CTOP", 1962},     {"CVIDSYSOP", 450}, {"CWORLDLINK", 702},
      {"CWORLNK", 450},   {"CWORMSG", 450},
  };
  return records;
}

}  // namespace btrtest
