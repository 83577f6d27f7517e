// The Windows platform layer on its own: masks without regard to case, UTF-16 names that keep
// their identity, a data file another program holds open, a long path, the user's regional
// formats, the protocol into a file in code page 1251.
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "platform/cp1251.h"
#include "platform/dir_search.h"
#include "platform/files.h"
#include "platform/os_path.h"
#include "platform/regional.h"
#include "platform/regular_file.h"
#include "platform/system.h"
#include "tests/windows/windows_fixture.h"

namespace wintest {
namespace {

using plat::operator""_cp;

std::vector<std::string> NamesOf(const std::vector<plat::DirEntry>& entries) {
  std::vector<std::string> names;
  for (const plat::DirEntry& e : entries)
    if (e.name != "source.bin") names.push_back(e.name);
  return names;
}

// The whole content of `os_path` through the platform's own open and reads.
std::string ContentOf(const std::string& os_path) {
  const int fd = plat::OpenForReading(os_path);
  if (fd < 0) return "(cannot open: " + plat::ErrorText(errno) + ")";
  std::string content(64, '\0');
  const int64_t got = plat::ReadAt(fd, content.data(), content.size(), 0);
  plat::CloseFile(fd);
  content.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  return content;
}

void WriteNamed(const std::string& utf8_path, const std::string& content) {
  std::ofstream(fs::path(plat::Utf8ToWide(utf8_path)), std::ios::binary) << content;
}

TEST_F(WindowsTest, MasksMatchWithoutRegardToCase) {
  for (const char* name : {"A.DBT", "b.dbt", "C.Dbt", "d.txt", "Клиенты.DBT"})
    WriteNamed(dir_ + "\\" + name, name);
  struct Case {
    std::string mask;
    std::vector<std::string> names;
  } cases[] = {
      {"*.dbt", {"A.DBT", "C.Dbt", "b.dbt", std::string("Клиенты.DBT"_cp)}},
      {"*.DBT", {"A.DBT", "C.Dbt", "b.dbt", std::string("Клиенты.DBT"_cp)}},
      {"a.*", {"A.DBT"}},
      {std::string("клиенты.dbt"_cp), {std::string("Клиенты.DBT"_cp)}},
      {"?.TXT", {"d.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    // Both delimiters lead into the directory.
    EXPECT_EQ(NamesOf(plat::FindFiles(plat::NameToCp1251(dir_) + "\\" + c.mask)), c.names);
    EXPECT_EQ(NamesOf(plat::FindFiles(plat::NameToCp1251(dir_) + "/" + c.mask)), c.names);
  }
}

// Names come from the system in UTF-16. One 1251 spells is shown in 1251; one it cannot spell
// (é, a Chinese character) keeps its UTF-8 bytes, and every one leads back to its own file.
TEST_F(WindowsTest, NamesOutside1251KeepTheirIdentity) {
  const std::string sub = dir_ + "\\données";
  MakeDirectory(sub);
  const std::vector<std::string> names = {"Клиенты.dbt", "données.dbt", "中.dbt"};
  for (const std::string& name : names) WriteNamed(sub + "\\" + name, name);
  const std::string sub_text = plat::NameToCp1251(sub);
  const std::vector<plat::DirEntry> entries = plat::FindFiles(sub_text + "\\*.dbt");
  ASSERT_EQ(entries.size(), names.size());
  std::vector<std::string> shown, contents;
  for (const plat::DirEntry& e : entries) {
    shown.push_back(e.name);
    contents.push_back(ContentOf(plat::OsPath(sub_text + plat::kPathDelimiter + e.name)));
  }
  // In 1251's byte order: 'd', then 0xCA (К), then the UTF-8 bytes of 中 (0xE4 ...).
  EXPECT_EQ(shown,
            (std::vector<std::string>{"données.dbt", std::string("Клиенты.dbt"_cp), "中.dbt"}));
  EXPECT_EQ(contents, (std::vector<std::string>{"données.dbt", "Клиенты.dbt", "中.dbt"}));
}

// An application's engine holds its file open, for writing too; the checker still reads it,
// unless that engine took the file for itself alone.
TEST_F(WindowsTest, AFileAnotherProgramHoldsOpenIsRead) {
  struct Case {
    const char* holder;
    DWORD access, share;
    bool readable;
  } cases[] = {
      {"a writer sharing with readers and writers", GENERIC_READ | GENERIC_WRITE,
       FILE_SHARE_READ | FILE_SHARE_WRITE, true},
      {"a writer sharing with readers only", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, true},
      {"a reader sharing with readers only", GENERIC_READ, FILE_SHARE_READ, true},
      {"a writer sharing with nobody", GENERIC_READ | GENERIC_WRITE, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holder);
    const HANDLE held = CreateFileW(plat::LongPath(source_).c_str(), c.access, c.share, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const int fd = plat::OpenForReading(source_);
    EXPECT_EQ(fd >= 0, c.readable);
    if (fd >= 0) {
      plat::FileStatus st;
      EXPECT_TRUE(plat::StatusOf(fd, st));
      EXPECT_TRUE(st.regular);
      char head[2] = {};
      EXPECT_EQ(plat::ReadAt(fd, head, 2, 0), 2);
      plat::CloseFile(fd);
    } else {
      EXPECT_EQ(errno, EACCES);  // status 94 of the open
    }
    CloseHandle(held);
  }
}

// Far past the 260 characters of a plain Windows path.
TEST_F(WindowsTest, ALongPathIsListedAndOpened) {
  std::string deep = dir_;
  for (int i = 0; i < 6; ++i) {
    deep += "\\" + std::string(60, static_cast<char>('a' + i));
    MakeDirectory(deep);
  }
  ASSERT_GT(deep.size(), 360u);
  CopyDataFileTo(deep + "\\long.dbt");
  const std::vector<plat::DirEntry> entries = plat::FindFiles(deep + "\\*.dbt");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "long.dbt");
  const std::string file = plat::OsPath(deep + "\\long.dbt");
  plat::FileStatus st, again;
  ASSERT_TRUE(plat::StatusOf(file, st));
  EXPECT_EQ(st.size, static_cast<uint64_t>(entries[0].size));
  EXPECT_TRUE(plat::StatusOf(deep + "/long.dbt", again));
  EXPECT_TRUE(plat::SameFile(st, again));
  EXPECT_EQ(ContentOf(file), ContentOf(source_));
}

// ctest runs this program under LC_ALL=ru_RU.UTF-8, from which Wine takes the user's locale:
// dd.MM.yyyy and H:mm:ss.
TEST(WindowsRegional, TheUsersRussianFormats) {
  const plat::LocaleRegionalFormats regional;
  wchar_t locale[LOCALE_NAME_MAX_LENGTH] = {};
  GetUserDefaultLocaleName(locale, LOCALE_NAME_MAX_LENGTH);
  if (std::wstring(locale) != L"ru-RU") GTEST_SKIP() << "the user's locale is not ru-RU";
  EXPECT_EQ(regional.DateSeparator(), '.');
  EXPECT_EQ(regional.TimeSeparator(), ':');
  EXPECT_EQ(regional.ShortDate(2024, 3, 5), "05.03.2024");
  EXPECT_EQ(regional.ShortDate(101, 12, 31), "31.12.0101");
  // Windows' own ru-RU shows "H:mm:ss", Wine's "HH:mm:ss": either way as the picture says.
  wchar_t picture[32] = {};
  GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_STIMEFORMAT, picture, 32);
  EXPECT_EQ(regional.LongTime(9, 5, 7, 0),
            std::wstring(picture).starts_with(L"HH") ? "09:05:07" : "9:05:07");
  EXPECT_EQ(regional.LongTime(23, 59, 59, 999), "23:59:59");
  EXPECT_THROW(regional.ShortDate(2023, 2, 29), std::invalid_argument);
}

// Into a file (or a pipe) the protocol goes as code page 1251 bytes, as it is saved.
// A data file opens only as a file on a disk: a directory and the names Windows keeps for
// devices are refused (status 30 in the engine), a missing one gives its errno.
TEST_F(WindowsTest, OnlyAFileOnADiskOpensAsARegularFile) {
  WriteNamed(dir_ + "\\a.dbt", "four");
  CreateDirectoryW(plat::Utf8ToWide(dir_ + "\\sub").c_str(), nullptr);
  struct Case {
    std::string path;
    bool opened, not_regular;
    int error;
  } cases[] = {
      {dir_ + "\\a.dbt", true, false, 0},
      {dir_ + "\\sub", false, true, 0},
      {"NUL", false, true, 0},
      {dir_ + "\\con.dbt", false, true, 0},
      {"\\\\.\\COM1", false, true, 0},
      {dir_ + "\\missing.dbt", false, false, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const plat::RegularFile f = plat::OpenRegularFile(c.path);
    EXPECT_EQ(f.fd >= 0, c.opened);
    EXPECT_EQ(f.not_regular, c.not_regular);
    EXPECT_EQ(f.error, c.error);
    if (f.fd >= 0) {
      EXPECT_EQ(f.st.size, 4u);
      plat::CloseFile(f.fd);
    }
  }
}

// An output written under a temporary name replaces the file of the final name in one step.
TEST_F(WindowsTest, ATemporaryFileReplacesTheOutput) {
  const std::string final_path = dir_ + "\\out.prom";
  WriteNamed(final_path, "old");
  std::string temp = dir_ + "\\.out.prom.XXXXXX";
  const int fd = plat::CreateUnique(temp);
  ASSERT_GE(fd, 0) << plat::ErrorText(errno);
  EXPECT_EQ(temp.find("XXXXXX"), std::string::npos);
  EXPECT_EQ(plat::WriteSome(fd, "new", 3), 3);
  EXPECT_TRUE(plat::SyncFile(fd));
  EXPECT_EQ(plat::CloseFile(fd), 0);
  ASSERT_TRUE(plat::RenameReplacing(temp, final_path)) << plat::ErrorText(errno);
  EXPECT_EQ(ContentOf(final_path), "new");
  EXPECT_FALSE(plat::EntryExists(temp));
}

TEST_F(WindowsTest, TextIntoAFileIsCode1251) {
  const std::string path = dir_ + "\\out.txt";
  std::FILE* out = _wfopen(plat::Utf8ToWide(path).c_str(), L"wb");
  ASSERT_NE(out, nullptr);
  EXPECT_FALSE(plat::IsTerminal(_fileno(out)));
  EXPECT_TRUE(plat::WriteText(out, plat::Cp1251ToUtf8("Открыл\n"_cp)));
  std::fclose(out);
  std::ifstream in(fs::path(plat::Utf8ToWide(path)), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string("Открыл\n"_cp));
}

}  // namespace
}  // namespace wintest
