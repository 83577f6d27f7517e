// Tests of what cannot be read, run as root: root reads every file and lists every directory,
// so such a test runs again, whole, as an unprivileged user (user and group 65534) in a copy
// of the test binary, and that run's result is the test's.
//
//   TEST_F(Files, UnreadableFileIsRefused) {
//     if (btrtest::RanAsUnprivileged()) return;
//     ... the test as any user runs it ...
//   }
#pragma once

#include <gtest/gtest.h>

#if defined(_WIN32)

namespace btrtest {

// Windows has no root and no mode bits that deny a file's owner its reading; these cases
// cannot be set up there.
inline bool RanAsUnprivileged() {
  [] { GTEST_SKIP() << "no permission bits to take away on Windows"; }();
  return true;
}

}  // namespace btrtest

#else

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace btrtest {

inline constexpr const char* kUnprivilegedId = "65534";

// True when the test has been run as the unprivileged user (it failed here if it failed or
// skipped there): the caller returns. False when this process is no root: the test goes on.
inline bool RanAsUnprivileged() {
  if (::geteuid() != 0) return false;
  namespace fs = std::filesystem;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  // The build tree need not be open to that user; a directory of the copy's own is.
  std::string dir = (fs::temp_directory_path() / "btrcheck-unprivileged-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a directory for the unprivileged run";
    return true;
  }
  const fs::path copy = fs::path(dir) / "test";
  std::error_code ec;
  fs::copy_file("/proc/self/exe", copy, ec);
  if (!ec) fs::permissions(dir, fs::perms(0755), ec);
  if (!ec) fs::permissions(copy, fs::perms(0755), ec);
  if (ec) {
    fs::remove_all(dir, ec);
    ADD_FAILURE() << "cannot copy the test binary for the unprivileged run";
    return true;
  }
  const std::string command = std::string("setpriv --reuid=") + kUnprivilegedId +
                              " --regid=" + kUnprivilegedId + " --clear-groups '" + copy.string() +
                              "' '--gtest_filter=" + filter + "' 2>&1";
  std::string output;
  int status = -1;
  if (FILE* child = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, child)) > 0) output.append(buffer, n);
    status = ::pclose(child);
  }
  fs::remove_all(dir, ec);
  // ctest takes a skip mark anywhere in the output for a skip of this test; the child's is
  // no skip here.
  for (std::size_t at = 0; (at = output.find("[  SKIPPED ]", at)) != std::string::npos;)
    output.replace(at, 12, "[ skipped  ]");
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "as user " << kUnprivilegedId << ": " << command << "\n"
      << output;
  // It ran and passed there: a skip or a filter that found nothing is no pass.
  EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
  return true;
}

}  // namespace btrtest

#endif  // _WIN32
