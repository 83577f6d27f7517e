// Saving the protocol: exact bytes, replacing, and the messages of failed saves.
#include "engine/protocol_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/cp1251.h"

using plat::operator""_cp;

namespace {

class SaveProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() / "btrcheck-save-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The message of the exception SaveProtocol throws, or "" when it does not throw.
  static std::string ErrorOf(const std::string& path, const std::vector<std::string>& lines) {
    try {
      engine::SaveProtocol(path, lines);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  }

  std::string dir_;
};

TEST_F(SaveProtocolTest, WritesLinesWithCrLfAndBytesUnchanged) {
  const std::string russian(("Обрабатываю файл : Ёё"_cp));
  const std::vector<std::string> lines = {russian, "", std::string("a\0b\xFF", 4), "! x"};
  engine::SaveProtocol(Path("p.txt"), lines);
  EXPECT_EQ(Read(Path("p.txt")), russian + "\r\n\r\n" + std::string("a\0b\xFF", 4) + "\r\n! x\r\n");
}

TEST_F(SaveProtocolTest, EmptyProtocolWritesEmptyFile) {
  engine::SaveProtocol(Path("empty.txt"), {});
  EXPECT_TRUE(std::filesystem::exists(Path("empty.txt")));
  EXPECT_EQ(std::filesystem::file_size(Path("empty.txt")), 0u);
}

TEST_F(SaveProtocolTest, ReplacesLongerExistingFile) {
  std::ofstream(Path("p.txt"), std::ios::binary) << std::string(1000, 'z');
  engine::SaveProtocol(Path("p.txt"), {"new"});
  EXPECT_EQ(Read(Path("p.txt")), "new\r\n");
}

// Lines well beyond the write buffer, and many small ones, come out whole and in order.
TEST_F(SaveProtocolTest, LargeProtocolIsComplete) {
  std::vector<std::string> lines;
  std::string expected;
  for (int i = 0; i < 20000; ++i) {
    lines.push_back(std::to_string(i));
    if (i % 5000 == 0) lines.back() += std::string(200000, static_cast<char>('a' + i % 26));
    expected += lines.back() + "\r\n";
  }
  engine::SaveProtocol(Path("big.txt"), lines);
  EXPECT_EQ(Read(Path("big.txt")), expected);
}

TEST_F(SaveProtocolTest, CannotCreateNamesPathAndReason) {
  const std::string missing = Path("no-such-dir") + "/p.txt";
  EXPECT_EQ(ErrorOf(missing, {"x"}),
            "cannot create file " + missing + ": " + std::strerror(ENOENT));
  const std::string error = ErrorOf(dir_, {"x"});  // a directory
  EXPECT_EQ(error.rfind("cannot create file " + dir_ + ": ", 0), 0u) << error;
}

TEST_F(SaveProtocolTest, WriteErrorIsReported) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  const std::string error = ErrorOf("/dev/full", {"x"});
  EXPECT_EQ(error.rfind(std::string("write error on /dev/full: ") + std::strerror(ENOSPC), 0), 0u)
      << error;
}

// A write that fails part-way leaves the bytes written so far, and the message tells how
// many. The file size limit makes the kernel refuse the rest; it is set in a child process so
// that it cannot touch the test run itself.
TEST_F(SaveProtocolTest, FailurePartWayKeepsWhatWasWritten) {
  const std::string path = Path("part.txt");
  const std::vector<std::string> lines(100, std::string(98, 'q'));  // 10000 bytes with CR LF
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit = {4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
    const std::string error = ErrorOf(path, lines);
    const std::string want = "; the file keeps 4096 bytes written before the error";
    const bool ok = error.rfind("write error on " + path + ": ", 0) == 0 &&
                    error.size() >= want.size() &&
                    error.compare(error.size() - want.size(), want.size(), want) == 0;
    if (!ok) std::fprintf(stderr, "message: %s\n", error.c_str());
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::string expected;
  for (const auto& l : lines) expected += l + "\r\n";
  EXPECT_EQ(Read(path), expected.substr(0, 4096));
}

}  // namespace
