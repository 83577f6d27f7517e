// Directory search: masks, case, hidden entries, subdirectories, names in code page 1251,
// sizes, symbolic links and directories that cannot be listed.
#include "platform/dir_search.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/cp1251.h"
#include "platform/os_path.h"
#include "tests/support/unprivileged.h"

using namespace plat;

namespace {

std::vector<std::string> NamesOf(const std::vector<DirEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

const DirEntry* Find(const std::vector<DirEntry>& entries, std::string_view name) {
  for (const auto& e : entries)
    if (e.name == name) return &e;
  return nullptr;
}

class FindFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() / "btrcheck-dir-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    // Names on disk are UTF-8, as the file system holds them.
    Write("Alpha.DBT", 10);
    Write("beta.dbt", 0);
    Write(".hidden.dbt", 3);
    Write("gamma.txt", 1);
    Write("Клиенты.dbt", 7);
    Write("ёлка.DBT", 2);
    Write("中.dbt", 1);  // no such character in 1251
    std::filesystem::create_directory(dir_ + "/sub.dbt");
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::permissions(dir_ + "/locked", std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  void Write(const std::string& name_utf8, std::size_t size) const {
    std::ofstream(dir_ + "/" + name_utf8, std::ios::binary) << std::string(size, 'x');
  }
  // A pattern inside the test directory; `mask` in code page 1251.
  std::string In(std::string_view mask) const { return dir_ + "/" + std::string(mask); }

  std::string dir_;  // ASCII, so it reads the same in 1251
};

TEST_F(FindFilesTest, MasksSelectSortedNames) {
  struct Case {
    std::string_view mask;
    std::vector<std::string_view> names;
  } cases[] = {
      // A name 1251 cannot spell keeps its own bytes.
      {"*.dbt",
       {".hidden.dbt", "Alpha.DBT", "beta.dbt", "sub.dbt", "ёлка.DBT"_cp, "Клиенты.dbt"_cp,
        "\xE4\xB8\xAD.dbt"}},
      {"*",
       {".", "..", ".hidden.dbt", "Alpha.DBT", "beta.dbt", "gamma.txt", "sub.dbt", "ёлка.DBT"_cp,
        "Клиенты.dbt"_cp, "\xE4\xB8\xAD.dbt"}},
      {".*", {".", "..", ".hidden.dbt"}},
      {"?eta.*", {"beta.dbt"}},
      {"????.dbt", {"beta.dbt", "ёлка.DBT"_cp}},  // '?' is one 1251 character, not one UTF-8 byte
      {"КЛИЕНТЫ.DBT"_cp, {"Клиенты.dbt"_cp}},
      {"Ёлка.*"_cp, {"ёлка.DBT"_cp}},
      {"ALPHA.dbt", {"Alpha.DBT"}},
      {"*.xyz", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> want(c.names.begin(), c.names.end());
    EXPECT_EQ(NamesOf(FindFiles(In(c.mask))), want) << Cp1251ToUtf8(c.mask);
  }
}

// A name with a character 1251 lacks keeps its own bytes; the mask still matches it by its
// letters, so that nothing a user reads as matching is left out of the check.
TEST_F(FindFilesTest, MasksMatchNamesThat1251CannotSpell) {
  Write("счёт_a.dbt", 1);
  Write("счёт_ü.dbt", 1);
  const std::string raw_u = "счёт_ü.dbt";  // its own UTF-8 bytes
  struct Case {
    std::string_view mask;
    std::vector<std::string> names;
  } cases[] = {
      {"сч*"_cp, {raw_u, std::string("счёт_a.dbt"_cp)}},
      {"СЧЁТ_?.DBT"_cp, {raw_u, std::string("счёт_a.dbt"_cp)}},
      {"*т_?.dbt"_cp, {raw_u, std::string("счёт_a.dbt"_cp)}},
      {"?.dbt", {"\xE4\xB8\xAD.dbt"}},                        // one character, three bytes
      {"??????.dbt", {raw_u, std::string("счёт_a.dbt"_cp)}},  // six characters each
  };
  for (const auto& c : cases)
    EXPECT_EQ(NamesOf(FindFiles(In(c.mask))), c.names) << Cp1251ToUtf8(c.mask);
}

// Every listed name, put after its directory through OsPath, opens its own entry: names in
// UTF-8 that 1251 spells, names 1251 cannot spell, names in raw 1251 bytes (no UTF-8 at all),
// and a name that reads like another with '?' for a missing character. The directory itself
// has a name 1251 cannot spell.
TEST_F(FindFilesTest, EveryNameOpensItsOwnEntry) {
  const std::string sub = dir_ + "/données";
  ASSERT_TRUE(std::filesystem::create_directory(sub));
  const std::vector<std::string> names = {"Клиенты.dbt", "données.dbt", "donn?es.dbt",
                                          "\xCE\xF2\xF7\xE5\xF2.dbt", "中.dbt"};
  for (const std::string& name : names) std::ofstream(sub + "/" + name, std::ios::binary) << name;
  const std::string sub_text = NameToCp1251(sub);
  const auto entries = FindFiles(sub_text + "/*.dbt");
  ASSERT_EQ(entries.size(), names.size());
  std::vector<std::string> contents;
  for (const DirEntry& e : entries) {
    std::ifstream in(OsPath(sub_text + "/" + e.name), std::ios::binary);
    contents.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::vector<std::string> want = names;
  std::sort(want.begin(), want.end());
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, want);
  // The raw 1251 name reads as the letters it stands for; it is not turned into '?'.
  EXPECT_NE(Find(entries, "Отчет.dbt"_cp), nullptr);
  EXPECT_NE(Find(entries, "donn?es.dbt"), nullptr);
}

TEST(OsPathTest, NamesAndPaths) {
  // Spellings 1251 has convert; anything else keeps its bytes.
  EXPECT_EQ(NameToCp1251("Отчёт.dat"), "Отчёт.dat"_cp);
  EXPECT_EQ(NameToCp1251("plain.DAT"), "plain.DAT");
  EXPECT_EQ(NameToCp1251("é.dat"), "é.dat");
  EXPECT_EQ(NameToCp1251("\xCE\xF2.dat"), "\xCE\xF2.dat");  // raw 1251, no UTF-8
  EXPECT_EQ(NameToCp1251("\xC2\x98"), "\x98");              // the one byte with no letter
  // A path that leads nowhere comes back in UTF-8, so that it fails as a missing file.
  EXPECT_EQ(OsPath("/nonexistent/Отчёт"_cp), "/nonexistent/Отчёт");
  EXPECT_EQ(OsPath("relative/name"), "relative/name");
  EXPECT_EQ(OsPath(""), "");
}

TEST_F(FindFilesTest, SizesAndKinds) {
  const auto entries = FindFiles(In("*"));
  struct Case {
    std::string_view name;
    int32_t size;
    bool is_directory;
  } cases[] = {
      {".", 0, true},           {"..", 0, true},           {"sub.dbt", 0, true},
      {"Alpha.DBT", 10, false}, {".hidden.dbt", 3, false}, {"Клиенты.dbt"_cp, 7, false},
      {"beta.dbt", 0, false},
  };
  for (const auto& c : cases) {
    const DirEntry* e = Find(entries, c.name);
    ASSERT_NE(e, nullptr) << Cp1251ToUtf8(c.name);
    EXPECT_EQ(e->size, c.size) << Cp1251ToUtf8(c.name);
    EXPECT_EQ(e->is_directory, c.is_directory) << Cp1251ToUtf8(c.name);
  }
}

// Sizes above 2 GiB and 4 GiB are reported whole, not cut to 32 bits.
TEST_F(FindFilesTest, SizesAboveThirtyTwoBitsAreWhole) {
  struct Case {
    const char* name;
    off_t size;
    int64_t reported;
  } cases[] = {
      {"over4g", (off_t{1} << 32) + 5, (int64_t{1} << 32) + 5},
      {"over2g", off_t{3} << 30, int64_t{3} << 30},
  };
  for (const auto& c : cases) {
    const int fd = open((dir_ + "/" + c.name).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    const int rc = ftruncate(fd, c.size);
    close(fd);
    if (rc != 0) GTEST_SKIP() << "no sparse files of this size here";
    const auto entries = FindFiles(In(c.name));
    ASSERT_EQ(entries.size(), 1u) << c.name;
    EXPECT_EQ(entries[0].size, c.reported) << c.name;
  }
}

TEST_F(FindFilesTest, SymbolicLinksShowTheirTarget) {
  std::filesystem::create_symlink(dir_ + "/Alpha.DBT", dir_ + "/link-file");
  std::filesystem::create_symlink(dir_ + "/sub.dbt", dir_ + "/link-dir");
  std::filesystem::create_symlink(dir_ + "/nowhere", dir_ + "/link-dangling");
  const auto entries = FindFiles(In("link-*"));
  ASSERT_EQ(NamesOf(entries), (std::vector<std::string>{"link-dangling", "link-dir", "link-file"}));
  EXPECT_EQ(entries[0].size, 0);
  EXPECT_FALSE(entries[0].is_directory);
  EXPECT_EQ(entries[1].size, 0);
  EXPECT_TRUE(entries[1].is_directory);
  EXPECT_EQ(entries[2].size, 10);
  EXPECT_FALSE(entries[2].is_directory);
}

TEST_F(FindFilesTest, DoesNotDescendIntoSubdirectories) {
  Write("sub.dbt/inner.dbt", 4);
  EXPECT_EQ(Find(FindFiles(In("*")), "inner.dbt"), nullptr);
}

TEST_F(FindFilesTest, DirectoryPartInCp1251) {
  std::filesystem::create_directory(dir_ + "/Данные");
  Write("Данные/Счета.dbt", 5);
  const auto entries = FindFiles(In("Данные/*.DBT"_cp));
  ASSERT_EQ(NamesOf(entries), std::vector<std::string>{std::string("Счета.dbt"_cp)});
  EXPECT_EQ(entries[0].size, 5);
}

TEST_F(FindFilesTest, MissingDirectoryGivesNothing) {
  EXPECT_TRUE(FindFiles(In("missing/*")).empty());
  EXPECT_TRUE(FindFiles(In("gamma.txt/*")).empty());  // a file, not a directory
  EXPECT_TRUE(FindFiles(In("")).empty());
}

TEST_F(FindFilesTest, UnreadableDirectoryGivesNothing) {
  if (btrtest::RanAsUnprivileged()) return;
  std::filesystem::create_directory(dir_ + "/locked");
  Write("locked/a.dbt", 1);
  std::filesystem::permissions(dir_ + "/locked", std::filesystem::perms::none);
  EXPECT_TRUE(FindFiles(In("locked/*")).empty());
}

TEST_F(FindFilesTest, RootAndCurrentDirectory) {
  // "/x" searches the root for x.
  const std::filesystem::path dir(dir_);
  ASSERT_TRUE(dir.is_absolute());
  const std::string top = std::next(dir.begin())->string();  // "tmp" of "/tmp/..."

  const auto root = FindFiles("/" + top);
  ASSERT_EQ(root.size(), 1u);
  EXPECT_TRUE(root[0].is_directory);

  // No delimiter at all: the current directory.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  const auto here = NamesOf(FindFiles("*.TXT"));
  std::filesystem::current_path(cwd);
  EXPECT_EQ(here, std::vector<std::string>{"gamma.txt"});
}

TEST(MatchesMask, Wildcards) {
  struct Case {
    std::string_view name, mask;
    bool match;
  } cases[] = {
      {"abc", "abc", true},
      {"abc", "a?c", true},
      {"ac", "a?c", false},
      {"abc", "a*", true},
      {"abc", "*c", true},
      {"abc", "*b", false},
      {"", "*", true},
      {"", "", true},
      {"a", "", false},
      {"", "?", false},
      {"abcbc", "*bc", true},
      {"aXbYc", "a*b*c", true},
      {"ab", "a**b", true},
      {"abc", "ab?*", true},
      {"ab", "ab?*", false},
      {"a.b.c", "*.c", true},
      {"x*y", "x*y", true},
      // A trailing ".*" also matches a name without an extension.
      {"abc", "*.*", true},
      {"abc", "abc.*", true},
      {"abd", "abc.*", false},
      {"abc", "*.?", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MatchesMask(c.name, c.mask), c.match) << c.name << " ~ " << c.mask;
}

// Each pair of 1251 letters that are one letter in two cases matches, and nothing else does.
// The expectation comes from Unicode: the Cyrillic capitals U+0400..U+042F have their small
// letters 0x50 or 0x20 above, Ґ U+0490 has U+0491.
TEST(MatchesMask, CaseFoldingOfEveryCp1251Byte) {
  auto code_point = [](int b) -> char32_t {
    return b < 0x80 ? static_cast<char32_t>(b) : kCp1251High[b - 0x80];
  };
  auto fold = [](char32_t c) -> char32_t {
    if (c >= 'A' && c <= 'Z') return c + 0x20;
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;
    if (c >= 0x410 && c <= 0x42F) return c + 0x20;
    if (c == 0x490) return 0x491;
    return c;
  };
  int pairs = 0;
  for (int a = 1; a < 256; ++a) {
    for (int b = 1; b < 256; ++b) {
      if (a == '*' || a == '?' || b == '*' || b == '?') continue;
      const std::string name(1, static_cast<char>(a)), mask(1, static_cast<char>(b));
      const bool want = fold(code_point(a)) == fold(code_point(b));
      ASSERT_EQ(MatchesMask(name, mask), want) << a << " ~ " << b;
      if (want && a != b) ++pairs;
    }
  }
  EXPECT_EQ(pairs, 2 * (26 + 32 + 15));  // Latin, Russian А..Я, the other Cyrillic letters
}

// A backtracking matcher would take exponential time here; this one answers at once.
TEST(MatchesMask, ManyStarsOnLongName) {
  const std::string name(2000, 'a');
  EXPECT_FALSE(MatchesMask(name, "*a*a*a*a*a*a*a*a*a*a*a*a*b"));
  EXPECT_TRUE(MatchesMask(name + "b", "*a*a*a*a*a*a*a*a*a*a*a*a*b"));
}

}  // namespace
