// What the stop tests of the command line expect of a run stopped during the pass over the
// endless file (b_endless.dbt, after a_missing.dbt that does not open): on Linux by a signal,
// on Windows by a console control event. Only the delimiter of the file line differs.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "platform/cp1251.h"
#include "tests/cli/run_program.h"

namespace clitest {

inline void ExpectStoppedInTheEndlessFile(const Result& r, const std::string& dir,
                                          const std::string& save, const std::string& errors,
                                          const std::string& delimiter) {
  const std::string endless = dir + delimiter + "b_endless.dbt";
  EXPECT_EQ(r.err, "btrcheck: stopped\n");
  EXPECT_NE(r.out.find("Обрабатываю файл : " + endless), std::string::npos);
  EXPECT_EQ(r.out.find("c_endless.dbt"), std::string::npos);
  EXPECT_NE(r.out.find(" записей из 1000000000 . Нулевой ключ ?\n"), std::string::npos) << r.out;
  const std::string summary =
      "Обработка завершена\r\nОшибок чтения     : 1\r\nЛогических ошибок : 0\r\n\r\n"
      "Файлы с ошибками :\r\n  a_missing.dbt\r\n";
  EXPECT_TRUE(ReadAll(save).ends_with(plat::Utf8ToCp1251(summary))) << ReadAll(save);
  // The stop is told in every output, before the summary.
  EXPECT_NE(r.out.find("! Проверка остановлена в файле : " + endless + "\n\nОбработка завершена\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(
      ReadAll(errors),
      plat::Utf8ToCp1251(dir + delimiter + "a_missing.dbt ! Ошибка : не смог открыть файл.  " +
                         "Код ошибки 12 Файл не найден\r\n" + endless +
                         " ! Проверка остановлена в файле : " + endless + "\r\n"));
}

}  // namespace clitest
