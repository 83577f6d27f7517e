// btrcheck over the real sample files in each reading order: every file is read completely,
// with the record and index counts that are known of it.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/dir_search.h"
#include "tests/cli/run_program.h"

namespace {

struct Sample {
  const char* name;
  int records;
  int indexes;
};
// Record and index counts from the facts known of each file.
constexpr Sample kSamples[] = {
    {"GALTELA.DAT", 73, 3},    {"MBBSEMU.DAT", 4, 4},   {"MULTIACS.DAT", 0, 3},
    {"VARIABLE.DAT", 1024, 2}, {"WGSMENU2.DAT", 46, 1},
};

TEST(Samples, EveryReadingOrderReadsEveryFileCompletely) {
  const std::string dir = BTRCHECK_SAMPLES_DIR;
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no sample files at " << dir;
  struct Order {
    const char* name;
    int passes_per_index;  // passes: by key for "all", one otherwise
  } orders[] = {{"physical", 0}, {"key0", 0}, {"all", 1}};
  for (const Order& order : orders) {
    SCOPED_TRACE(order.name);
    const clitest::Result r = clitest::RunBtrcheck({"--mask", "*.DAT", "--order", order.name, dir});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const Sample& s : kSamples) {
      SCOPED_TRACE(s.name);
      const std::string file = "Обрабатываю файл : " + dir + plat::kPathDelimiter + s.name +
                               "\nОткрыл\nЗаписей " + std::to_string(s.records) + ". Индексов " +
                               std::to_string(s.indexes) + "\n";
      const std::size_t at = r.out.find(file);
      ASSERT_NE(at, std::string::npos) << r.out;
      const std::size_t end = r.out.find("\n\n", at);
      const std::string report = r.out.substr(at, end - at);
      const std::string complete = "Прочитал удачно " + std::to_string(s.records) + " записей";
      int passes = 0;
      for (std::size_t p = report.find(complete); p != std::string::npos;
           p = report.find(complete, p + 1))
        ++passes;
      EXPECT_EQ(passes, order.passes_per_index == 0 ? 1 : s.indexes + 1) << report;
      EXPECT_EQ(report.find('!'), std::string::npos) << report;
    }
  }
}

}  // namespace
