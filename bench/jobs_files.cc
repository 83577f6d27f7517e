// Writes the data files of the --jobs benchmark (jobs_bench.py) unless they are there:
// DIR/eight/e0.dbt..e7.dbt (155 000 records each, about 80 MB) and DIR/keys5/k5.dbt (300 000
// records with five keys, two of them on letters in orders unrelated to the physical one).
//
//   jobs_files DIR
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/bench_files.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: jobs_files DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  std::filesystem::create_directories(dir + "/eight");
  std::filesystem::create_directories(dir + "/keys5");
  for (int i = 0; i < 8; ++i) {
    const std::string name = dir + "/eight/e" + std::to_string(i) + ".dbt";
    if (!bench::EnsureFile(name, 155000, 60ull * 1000 * 1000)) return 1;
  }
  if (!bench::EnsureFile(dir + "/keys5/k5.dbt", 300000, 100ull * 1000 * 1000, false, 2)) return 1;
  return 0;
}
