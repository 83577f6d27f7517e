// Opening only regular files: each kind of entry, directly and through a symbolic link.
#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Each test gets a fresh temporary directory with a four-byte file, a directory, a FIFO and a
// symbolic link to each, plus a dangling link. The table then expects one of three results per
// name: a descriptor, `not_regular`, or an errno value.
class RegularFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "btrcheck-reg-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `dir_` can be set only after it.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    std::ofstream(dir_ + "/file") << "data";
    std::filesystem::create_directory(dir_ + "/dir");
    ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0644), 0);
    for (const char* target : {"file", "dir", "fifo", "missing"})
      std::filesystem::create_symlink(dir_ + "/" + target, dir_ + "/to-" + target);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string dir_;
};

TEST_F(RegularFileTest, OpensRegularFilesOnly) {
  struct Case {
    const char* name;
    bool opened;
    bool not_regular;
    int error;
  } cases[] = {
      {"file", true, false, 0},          {"to-file", true, false, 0},
      {"dir", false, true, 0},           {"to-dir", false, true, 0},
      {"fifo", false, true, 0},          {"to-fifo", false, true, 0},
      {"missing", false, false, ENOENT}, {"to-missing", false, false, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No writer ever opens the FIFO: a plain blocking read-only open would hang here, not fail.
    const plat::RegularFile f = plat::OpenRegularFile(dir_ + "/" + c.name);
    EXPECT_EQ(f.fd >= 0, c.opened);
    EXPECT_EQ(f.not_regular, c.not_regular);
    EXPECT_EQ(f.error, c.error);
    if (f.fd >= 0) {
      char bytes[4] = {};
      EXPECT_EQ(::read(f.fd, bytes, sizeof bytes), 4);
      // Through "to-file" too, `st` must describe the target: a link's own size is the length of
      // its target path.
      EXPECT_EQ(f.st.st_size, 4);
      ::close(f.fd);
    }
  }
}

}  // namespace
