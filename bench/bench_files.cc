// Writes the data files of the command-line benchmark (cli_bench.py) unless they are there:
// DIR/big/big-400.dbt (1 300 000 records, about 670 MB) and DIR/small/f0000.dbt..f1999.dbt
// (50 records each, 52 KiB with their indexes). A file already there is kept: after a change of
// the test-file writer, give a new DIR.
//
//   bench_files DIR
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/bench_files.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_files DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  std::filesystem::create_directories(dir + "/big");
  std::filesystem::create_directories(dir + "/small");
  if (!bench::EnsureFile(dir + "/big/big-400.dbt", 1300000, 500ull * 1000 * 1000)) return 1;
  for (int i = 0; i < 2000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/small/f%04d.dbt", i);
    if (!bench::EnsureFile(dir + name, 50, 50 * 1024, /*quiet=*/true)) return 1;
  }
  return 0;
}
