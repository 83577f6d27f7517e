// Runs build/btrcheck as a child process with a UTF-8 locale, and collects its exit status,
// standard output and standard error.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/check_fixture.h"

namespace clitest {

inline const std::string kProgram = BTRCHECK_BINARY_DIR "/btrcheck";

struct Result {
  int status = -1;  // exit status; -1 when the program did not exit normally
  std::string out, err;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Starts btrcheck with `args` under a UTF-8 locale, its files set up by `actions`, through
// `launcher` (a program and its arguments, such as one that drops privileges) when one is
// given. Returns the child's id, or -1.
inline pid_t SpawnBtrcheck(const std::vector<std::string>& args,
                           const posix_spawn_file_actions_t& actions,
                           const std::vector<std::string>& launcher = {}) {
  std::vector<std::string> argv_text = launcher;
  argv_text.push_back(kProgram);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string locale = "LC_ALL=C.UTF-8";
  char* envp[] = {locale.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv_text[0].c_str(), &actions, nullptr, argv.data(), envp);
  EXPECT_EQ(spawned, 0) << argv_text[0];
  return spawned == 0 ? pid : -1;
}

// `while_running` is called with the child's id and the path of its standard output; the
// child is waited for afterwards.
inline Result RunBtrcheck(const std::vector<std::string>& args, const std::string& input = "",
                          const std::function<void(pid_t, const std::string&)>& while_running = {},
                          const std::vector<std::string>& launcher = {}) {
  enginetest::TempDir io;
  const std::string in = io.path() + "/in", out = io.path() + "/out", err = io.path() + "/err";
  std::ofstream(in, std::ios::binary) << input;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Result result;
  const pid_t pid = SpawnBtrcheck(args, actions, launcher);
  posix_spawn_file_actions_destroy(&actions);
  if (pid < 0) return result;
  if (while_running) while_running(pid, out);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  result.out = ReadAll(out);
  result.err = ReadAll(err);
  return result;
}

// Lines of UTF-8 text joined with "\n" after each, as the program prints them.
inline std::string Joined(const std::vector<std::string>& lines, const std::string& end = "\n") {
  std::string s;
  for (const std::string& l : lines) s += l + end;
  return s;
}

}  // namespace clitest
