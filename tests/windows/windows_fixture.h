// What the Windows cases share: a test directory, files made under any name (UTF-16, long
// paths) by copying a data file the test writer made, and that data file's records.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/windows_text.h"
#include "tests/support/btr_writer.h"
#include "tests/support/test_directory.h"

namespace wintest {

namespace fs = std::filesystem;

inline constexpr uint64_t kRecords = 20;

// A sound 6.x file of kRecords fixed records and one key, written once per test at `path`.
inline void WriteDataFile(const std::string& path) {
  btrtest::FileSpec spec;
  spec.page_size = 512;
  spec.record_length = 16;
  spec.keys = {{{{0, 4, 0x0100, 1}}}};
  std::vector<std::vector<uint8_t>> records;
  for (uint64_t i = 0; i < kRecords; ++i) {
    std::vector<uint8_t> r(16, static_cast<uint8_t>('a' + i));
    r[0] = static_cast<uint8_t>(i), r[1] = r[2] = r[3] = 0;
    records.push_back(r);
  }
  std::string error;
  ASSERT_TRUE(btrtest::WriteBtrieveFile(path, spec, records, nullptr, &error)) << error;
}

// Removes the tree at `path` (a long path too, which std::filesystem cannot reach).
inline void RemoveTree(const std::wstring& path) {
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        RemoveTree(path + L"\\" + name);
      else
        DeleteFileW((path + L"\\" + name).c_str());
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  RemoveDirectoryW(path.c_str());
}

class WindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    RemoveTree(plat::LongPath((fs::temp_directory_path() / "btrcheck-windows-").string() +
                              std::to_string(GetCurrentProcessId()) + "-" +
                              info->test_suite_name() + "." + info->name()));
    dir_ = btrtest::FreshTestDirectory("btrcheck-windows").string();
    source_ = dir_ + "\\source.bin";
    WriteDataFile(source_);
  }
  void TearDown() override { RemoveTree(plat::LongPath(dir_)); }

  // A copy of the data file at `utf8_path`, which may be long or hold any character.
  void CopyDataFileTo(const std::string& utf8_path) const {
    ASSERT_TRUE(CopyFileW(plat::LongPath(source_).c_str(), plat::LongPath(utf8_path).c_str(), TRUE))
        << utf8_path << " (error " << GetLastError() << ")";
  }
  // A new directory at `utf8_path`, long or not.
  static void MakeDirectory(const std::string& utf8_path) {
    ASSERT_TRUE(CreateDirectoryW(plat::LongPath(utf8_path).c_str(), nullptr)) << utf8_path;
  }

  std::string dir_;     // UTF-8, backslashes
  std::string source_;  // the data file the copies are made of
};

}  // namespace wintest
