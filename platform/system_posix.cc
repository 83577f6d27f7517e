// The process's arguments, streams, terminal, stop signals and CPUs over POSIX.
#include <langinfo.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sched.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "platform/system.h"

namespace plat {
namespace {

extern "C" void OnInterruptWhileAsking(int) {}

}  // namespace

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void KeepFreedMemoryForReuse() {
#if defined(__GLIBC__)
  // Blocks up to the largest threshold glibc takes come from the heaps, not mappings of their
  // own; a heap keeps up to 128 MiB free at its top, and grows 16 MiB at a time. Memory kept
  // free stays resident only as far as it was used, and is used again by the next file.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
  mallopt(M_TOP_PAD, 16 * 1024 * 1024);
#endif
}

void PrepareStandardStreams() {}

bool TerminalCharsetIs1251() {
  std::string codeset;
  for (const char* c = nl_langinfo(CODESET); c && *c; ++c)
    if (std::isalnum(static_cast<unsigned char>(*c)))
      codeset.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(*c))));
  return codeset == "CP1251" || codeset == "WINDOWS1251";
}

bool IsTerminal(int fd) {
  return isatty(fd) == 1;
}

bool WriteText(std::FILE* stream, std::string_view text, bool flush) {
  const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  return (!flush || std::fflush(stream) == 0) && written;
}

LineRead ReadStandardInputLine(const char* prompt, std::size_t limit, std::string& line) {
  const bool terminal = IsTerminal(STDIN_FILENO);
  termios saved{};
  const bool quiet = terminal && tcgetattr(STDIN_FILENO, &saved) == 0;
  struct sigaction interrupt {
  }, previous{};
  if (quiet) {
    // No SA_RESTART: Ctrl-C ends the read below with EINTR.
    interrupt.sa_handler = OnInterruptWhileAsking;
    sigemptyset(&interrupt.sa_mask);
    sigaction(SIGINT, &interrupt, &previous);
    termios silent = saved;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
  }
  if (terminal) std::fputs(prompt, stderr);
  line.clear();
  LineRead result = LineRead::kRead;
  for (char c = 0; line.size() < limit;) {
    const ssize_t got = ::read(STDIN_FILENO, &c, 1);
    if (got == 1 && c != '\n') {
      line.push_back(c);
      continue;
    }
    if (got < 0 && errno == EINTR && !quiet) continue;
    if (got < 0) result = errno == EINTR ? LineRead::kInterrupted : LineRead::kFailed;
    break;
  }
  if (quiet) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    sigaction(SIGINT, &previous, nullptr);
  }
  if (terminal) std::fputs("\n", stderr);
  return result;
}

void CatchStopRequests(void (*on_stop)(int signal_number)) {
  struct sigaction action {};
  action.sa_handler = on_stop;
  sigemptyset(&action.sa_mask);
  // A second signal ends the program at once, as one would expect of a batch tool.
  action.sa_flags = SA_RESETHAND;
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP})
    sigaction(signal_number, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

uint32_t CurrentThreadNumber() {
  return static_cast<uint32_t>(gettid());
}

int UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

}  // namespace plat
