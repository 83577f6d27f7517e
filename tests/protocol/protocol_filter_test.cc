// The keep-only-errors filter: the protocol shapes a run produces, and agreement with the
// original step-by-step deletion on random protocols.
#include "engine/protocol_filter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/cp1251.h"

using plat::operator""_cp;

namespace {

using Lines = std::vector<std::string>;

// Makes an owning string of a converted literal, so the constants below can be stored as elements
// of Lines.
std::string S(std::string_view cp) {
  return std::string(cp);
}

// The original algorithm, literally: the line count read anew before every step, lines deleted
// in place, a position past the end reading as an empty line.
void ReferenceFilter(Lines& lines) {
  // Returns a copy, so a line read before an erase stays valid after it.
  auto get = [&](std::size_t i) { return i < lines.size() ? lines[i] : std::string(); };
  auto has = [](const std::string& s, std::string_view t) { return s.find(t) != s.npos; };
  // The index moves only past a kept line: an erase brings the next line to the same index, and
  // stepping then would skip it.
  for (std::size_t i = 0; i < lines.size();) {
    const std::string line = get(i);
    if (has(line, "Обрабатываю"_cp) || has(line, "!") || has(line, "Обработка"_cp) ||
        has(line, "Ошибок"_cp))
      ++i;
    else
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
  }
  // Runs on the survivors of the first pass, so j + 1 is the next kept line; a file line at the
  // very end sees an empty one and goes. There is no step back after an erase: in "Обрабатываю",
  // "Обрабатываю !" the first stays because of the "!" after it, then the second goes, and the
  // first is not judged again.
  for (std::size_t j = 0; j < lines.size();) {
    if (has(get(j), "Обрабатываю"_cp) && !has(get(j + 1), "!"))
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(j));
    else
      ++j;
  }
}

const std::string kFile1 = S("Обрабатываю файл : /data/a.dbt"_cp);
const std::string kFile2 = S("Обрабатываю файл : /data/b.dbt"_cp);
const std::string kFile3 = S("Обрабатываю файл : /data/c.dbt (с конца)"_cp);
// Holds none of the four texts, so the first pass drops it wherever it stands.
const std::string kRecords = S("Записей в файле : 10"_cp);
// Kept for its "!" alone: "Ошибка" does not contain "Ошибок".
const std::string kError = S("! Ошибка логической проверки записи #15. Поле типа time"_cp);
const std::string kDone = S("Обработка завершена"_cp);
const std::string kReadErrors = S("Ошибок чтения     : 1"_cp);
// Dropped even with a count above zero, since its "ошибок" is in lower case; kReadErrors stays for
// the capital letter.
const std::string kLogicalErrors = S("Логических ошибок : 1"_cp);
const std::string kFailedHeader = S("Файлы с ошибками :"_cp);

TEST(KeepOnlyErrors, ProtocolShapes) {
  // Stays although it counts zero errors: the filter looks at the text, not at the number.
  const std::string clean_read = S("Ошибок чтения     : 0"_cp);
  const std::string clean_logical = S("Логических ошибок : 0"_cp);
  struct Case {
    const char* what;
    Lines in;
    Lines out;
  } cases[] = {
      {"empty protocol", {}, {}},
      {"run without errors leaves the two summary lines",
       {"header", "", kFile1, kRecords, kFile2, kRecords, "", kDone, clean_read, clean_logical, ""},
       {kDone, clean_read}},
      {"file with an error keeps its line, summary and file list go",
       {kFile1, kRecords, kError, kFile2, kRecords, "", kDone, kReadErrors, kLogicalErrors, "",
        kFailedHeader, "  a.dbt"},
       {kFile1, kError, kDone, kReadErrors}},
      {"last line of the protocol is a file line", {kError, kFile1}, {kError}},
      {"several file lines in a row: only the one before the error stays",
       {kFile1, kFile2, kFile3, kError, kFile1, kFile2},
       {kFile3, kError}},
      {"'!' anywhere in a line keeps it",
       {"text ! text", kFile1, "tail!"},
       {"text ! text", kFile1, "tail!"}},
      {"the next line is judged after the first pass",
       {kFile1, kRecords, "", kError},
       {kFile1, kError}},
      {"lower-case 'ошибок' and other case forms do not match",
       {S("ошибок"_cp), S("обрабатываю"_cp), S("ОБРАБОТКА"_cp)},
       {}},
  };
  for (const auto& c : cases) {
    Lines lines = c.in;
    engine::KeepOnlyErrors(lines);
    EXPECT_EQ(lines, c.out) << c.what;
    // A filtered protocol must come through a second run unchanged.
    engine::KeepOnlyErrors(lines);
    EXPECT_EQ(lines, c.out) << c.what << " (applied twice)";
  }
}

TEST(KeepOnlyErrors, LinesWithZeroBytesAndHighBytesAreKeptWhole) {
  // The explicit length keeps the bytes after the zero, where a plain C string would end at "!".
  const std::string odd = std::string("!\0\xFF\x98", 4);
  Lines lines = {odd, std::string("\0", 1)};
  engine::KeepOnlyErrors(lines);
  EXPECT_EQ(lines, Lines{odd});
}

// Random protocols built from pieces that hit every test of the filter, including lines that
// hold several of the texts at once; each compared with the step-by-step original.
TEST(KeepOnlyErrors, AgreesWithStepByStepDeletion) {
  // "Обрабатыва" and "ошибок" are near misses that must not match; no piece begins with the letter
  // that would complete the former.
  const std::string pieces[] = {"",
                                "x",
                                "!",
                                S("Обрабатываю"_cp),
                                S("Обработка"_cp),
                                S("Ошибок"_cp),
                                S("ошибок"_cp),
                                S("Обрабатыва"_cp),
                                S("Обрабатываю !"_cp),
                                S("Ошибок!"_cp)};
  // A fixed seed repeats the same protocols in every run, so a reported round can be reproduced.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 2000; ++round) {
    // Both bounds are included, so empty protocols occur too.
    const std::size_t count = std::uniform_int_distribution<std::size_t>(0, 30)(rng);
    Lines lines;
    for (std::size_t k = 0; k < count; ++k) {
      std::string line = pieces[rng() % std::size(pieces)];
      if (rng() % 4 == 0) line += pieces[rng() % std::size(pieces)];
      lines.push_back(line);
    }
    // Both filters change their argument in place, so each gets its own copy.
    Lines expected = lines;
    ReferenceFilter(expected);
    Lines actual = lines;
    engine::KeepOnlyErrors(actual);
    ASSERT_EQ(actual, expected) << "round " << round;
  }
}

}  // namespace
