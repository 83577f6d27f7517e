// Runs build/btrcheck as a child process with a UTF-8 locale, and collects its exit status,
// standard output and standard error. The Windows build runs btrcheck.exe instead, its output
// (code page 1251 into a file) read back as UTF-8 so that expectations stay the same.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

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

#if defined(_WIN32)
inline const std::string kProgram = BTRCHECK_BINARY_DIR "/btrcheck.exe";
#else
inline const std::string kProgram = BTRCHECK_BINARY_DIR "/btrcheck";
#endif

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

#if !defined(_WIN32)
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

#else

// One argument as the Windows command line quotes it (backslashes doubled before a quote).
inline std::wstring QuotedArgument(const std::wstring& arg) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

inline std::wstring Wide(const std::string& utf8) {
  std::wstring out(utf8.size() + 1, L'\0');
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                    out.data(), static_cast<int>(out.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

inline HANDLE Inherited(const std::string& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreateFileW(Wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                     disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// What a standard stream of the child is: a file of the test's, the null device, or nothing
// (the child starts without a handle for it).
enum class Stream { kFile, kNul, kNone };
struct Streams {
  Stream in = Stream::kFile, out = Stream::kFile, err = Stream::kFile;
};

inline HANDLE StreamHandle(Stream stream, const std::string& path, DWORD access,
                           DWORD disposition) {
  switch (stream) {
    case Stream::kFile:
      return Inherited(path, access, disposition);
    case Stream::kNul:
      return Inherited("NUL", access, OPEN_EXISTING);
    case Stream::kNone:
      break;
  }
  return nullptr;
}

// As on Linux; `while_running` gets the child's process id. The child shares this process's
// console, if it has one, and with it the console's Ctrl-C and Ctrl-Break.
inline Result RunBtrcheckWith(
    const std::vector<std::string>& args, const Streams& streams, const std::string& input = "",
    const std::function<void(int, const std::string&)>& while_running = {},
    const std::vector<std::string>& launcher = {}) {
  enginetest::TempDir io;
  const std::string in = io.path() + "/in", out = io.path() + "/out", err = io.path() + "/err";
  std::ofstream(in, std::ios::binary) << input;
  std::wstring command;
  std::vector<std::string> all = launcher;
  all.push_back(kProgram);
  all.insert(all.end(), args.begin(), args.end());
  for (const std::string& a : all)
    command += (command.empty() ? L"" : L" ") + QuotedArgument(Wide(a));
  STARTUPINFOW start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = StreamHandle(streams.in, in, GENERIC_READ, OPEN_EXISTING);
  start.hStdOutput = StreamHandle(streams.out, out, GENERIC_WRITE, CREATE_ALWAYS);
  start.hStdError = StreamHandle(streams.err, err, GENERIC_WRITE, CREATE_ALWAYS);
  PROCESS_INFORMATION child{};
  Result result;
  const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &start, &child);
  for (HANDLE h : {start.hStdInput, start.hStdOutput, start.hStdError})
    if (h != nullptr) CloseHandle(h);
  EXPECT_TRUE(started) << kProgram << " (error " << GetLastError() << ")";
  if (!started) return result;
  if (while_running) while_running(static_cast<int>(child.dwProcessId), out);
  WaitForSingleObject(child.hProcess, INFINITE);
  DWORD code = 0;
  if (GetExitCodeProcess(child.hProcess, &code)) result.status = static_cast<int>(code);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  result.out = plat::Cp1251ToUtf8(ReadAll(out));
  result.err = ReadAll(err);
  return result;
}

inline Result RunBtrcheck(const std::vector<std::string>& args, const std::string& input = "",
                          const std::function<void(int, const std::string&)>& while_running = {},
                          const std::vector<std::string>& launcher = {}) {
  return RunBtrcheckWith(args, Streams{}, input, while_running, launcher);
}

#endif

// Lines of UTF-8 text joined with "\n" after each, as the program prints them.
inline std::string Joined(const std::vector<std::string>& lines, const std::string& end = "\n") {
  std::string s;
  for (const std::string& l : lines) s += l + end;
  return s;
}

}  // namespace clitest
