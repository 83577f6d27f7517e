// Writes a directory of data files whose check finds every kind of finding the reports carry:
// logical errors, a read error, an open failure, and a sound file. Used by report_test.py.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/support/date_file.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: make_report_fixture DIRECTORY\n", stderr);
    return 2;
  }
  const std::string dir = argv[1];
  std::string error;
  // Day 0 makes the DATE key of every record wrong: one logical error per record.
  if (!btrtest::WriteDateFile(dir + "/a_dates_bad.dbt", 3, 0, &error) ||
      !btrtest::WriteDateFile(dir + "/b_dates_ok.dbt", 5, 1, &error) ||
      !btrtest::WriteDateFile(dir + "/d_cut.dbt", 3000, 1, &error)) {
    std::fprintf(stderr, "make_report_fixture: %s\n", error.c_str());
    return 1;
  }
  std::ofstream(dir + "/c_text.dbt") << "not a data file\n";
  // Cut short, the file still opens but its later pages are gone: a read error in the pass.
  if (::truncate((dir + "/d_cut.dbt").c_str(), 8192) != 0) {
    std::perror("make_report_fixture: truncate");
    return 1;
  }
  return 0;
}
