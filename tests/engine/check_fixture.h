// A check run for tests: a listing directory of real (sparse) files, the settings and job
// state, a recording front end whose hand-overs the test thread serves, and golden protocol
// comparison in code page 1251.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/check_control.h"
#include "engine/recording_view.h"
#include "platform/cp1251.h"
#include "platform/dir_search.h"
#include "platform/handover.h"
#include "platform/regional.h"
#include "tests/engine/run_consistency.h"

namespace enginetest {

// A fresh directory under the temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "btrcheck-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

  // A file of `size` bytes (sparse: nothing is written).
  std::string AddFile(const std::string& name, off_t size) const {
    const std::string file = path_ + plat::kPathDelimiter + name;  // as the run joins them
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    EXPECT_GE(fd, 0) << file;
    if (fd >= 0) {
      EXPECT_EQ(::ftruncate(fd, size), 0);
      ::close(fd);
    }
    return file;
  }

 private:
  std::string path_;
};

// Protocol lines written as UTF-8 in the tests, compared as code page 1251 bytes. "$DIR" in an
// expected line stands for the listing directory, "$DIR/" for it and the path delimiter.
inline std::vector<std::string> Cp(const std::vector<std::string>& utf8_lines,
                                   const std::string& dir = "") {
  std::vector<std::string> out;
  for (std::string line : utf8_lines) {
    for (std::size_t at; (at = line.find("$DIR/")) != std::string::npos;)
      line.replace(at, 5, dir + plat::kPathDelimiter);
    for (std::size_t at; (at = line.find("$DIR")) != std::string::npos;) line.replace(at, 4, dir);
    out.push_back(plat::Utf8ToCp1251(line));
  }
  return out;
}

#define EXPECT_LINES(actual, expected)                                                   \
  EXPECT_TRUE((actual) == (expected)) << "actual:\n"                                     \
                                      << ::enginetest::Readable(actual) << "expected:\n" \
                                      << ::enginetest::Readable(expected)

// The protocol without the header, the empty line after it and the summary: the lines of
// the files.
inline std::vector<std::string> FileLines(const std::vector<std::string>& p) {
  std::size_t end = p.size();
  for (std::size_t i = 0; i < p.size(); ++i)
    if (p[i] == plat::Utf8ToCp1251("Обработка завершена")) end = i - 1;
  return std::vector<std::string>(p.begin() + std::min<std::size_t>(2, end), p.begin() + end);
}

// One run over the listing directory, served on the test thread.
struct CheckRun {
  TempDir dir;
  engine::CheckSettings settings;
  std::unique_ptr<engine::JobState> job = std::make_unique<engine::JobState>();
  engine::RecordingView view;
  plat::HandoverQueue handover;
  plat::FixedRegionalFormats regional{"dd.mm.yyyy", '.', "hh:nn:ss", ':'};

  // Runs to the end; returns the protocol.
  const std::vector<std::string>& Run(const std::string& mask = "*",
                                      engine::RunView* front = nullptr) {
    auto worker = engine::StartRun(settings, *job, dir.path(), mask, front ? *front : view,
                                   handover, regional);
    worker->WaitFor();
    EXPECT_EQ(worker->FatalException(), nullptr);
    return view.protocol;
  }

  std::vector<std::string> FileLines() const;
};

inline std::vector<std::string> CheckRun::FileLines() const {
  return enginetest::FileLines(view.protocol);
}

}  // namespace enginetest
