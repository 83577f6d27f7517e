// The process's arguments, streams, console, Ctrl-C and CPUs over Win32.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// after windows.h, whose types it uses
#include <shellapi.h>

#include <atomic>
#include <csignal>

#include "platform/cp1251.h"
#include "platform/system.h"
#include "platform/windows_text.h"

namespace plat {
namespace {

// Windows passes a console handler nothing but the event, so the callback given to
// CatchStopRequests reaches OnConsoleControl through this variable. Both variables are atomic
// because the system runs the handler on a thread of its own.
std::atomic<void (*)(int)> stop_callback{nullptr};
std::atomic<bool> stop_seen{false};

BOOL WINAPI OnConsoleControl(DWORD event) {
  // Other events, such as the closing of the console window, are declined here and pass to the
  // next handler.
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  // The second one goes on to the default handler, which ends the process.
  if (stop_seen.exchange(true)) return FALSE;
  // Ctrl-Break is reported as SIGINT too, so the callback sees one signal number for both keys.
  if (auto* callback = stop_callback.load()) callback(SIGINT);
  return TRUE;
}

// GetConsoleMode succeeds only on a console handle, so a stream redirected to a file or a pipe
// gives null. The handle still belongs to the stream and must not be closed by the caller.
HANDLE ConsoleOf(std::FILE* stream) {
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  DWORD mode = 0;
  return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) ? handle : nullptr;
}

}  // namespace

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  int count = 0;
  // The wide command line keeps characters that argv, held in the process's ANSI code page, cannot
  // represent. argv serves only when the split fails.
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(WideToUtf8(wide[i]));
  // The array and its strings are one block, so this single call frees them all, and only after
  // the copies are made.
  LocalFree(wide);
  return args;
}

void KeepFreedMemoryForReuse() {}

void PrepareStandardStreams() {
  // Text mode would write each line feed as CR LF and take a Ctrl-Z byte in the input for its end.
  for (std::FILE* stream : {stdin, stdout, stderr}) _setmode(_fileno(stream), _O_BINARY);
  if (const HANDLE console = ConsoleOf(stderr)) {
    DWORD mode = 0;
    if (GetConsoleMode(console, &mode))
      SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
}

bool TerminalCharsetIs1251() {
  return false;
}

bool IsTerminal(int fd) {
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  DWORD mode = 0;
  return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

bool WriteText(std::FILE* stream, std::string_view text, bool flush) {
  if (const HANDLE console = ConsoleOf(stream)) {
    // WriteConsoleW bypasses the stream's buffer, so bytes still waiting there must go out first
    // or they would appear after this text.
    if (std::fflush(stream) != 0) return false;
    const std::wstring wide = Utf8ToWide(text);
    DWORD written = 0;
    return wide.empty() || (WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()),
                                          &written, nullptr) &&
                            written == wide.size());
  }
  // A redirected stream gets CP1251 bytes, so success is measured against the converted length,
  // not against text.size().
  const std::string bytes = Utf8ToCp1251(text);
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
  return (!flush || std::fflush(stream) == 0) && written;
}

LineRead ReadStandardInputLine(const char* prompt, std::size_t limit, std::string& line) {
  line.clear();
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD saved = 0;
  if (input != INVALID_HANDLE_VALUE && GetConsoleMode(input, &saved)) {
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    // Line input holds the read back until Enter, and without echo the typed text stays hidden.
    // Each way out of the loop below leads to the call that restores the saved mode.
    SetConsoleMode(input, (saved | ENABLE_LINE_INPUT) & ~ENABLE_ECHO_INPUT);
    std::wstring typed;
    LineRead result = LineRead::kRead;
    for (;;) {
      wchar_t c = 0;
      DWORD got = 0;
      if (!ReadConsoleW(input, &c, 1, &got, nullptr)) {
        result =
            GetLastError() == ERROR_OPERATION_ABORTED ? LineRead::kInterrupted : LineRead::kFailed;
        break;
      }
      if (got == 0) {  // Ctrl-C while the line is typed
        result = LineRead::kInterrupted;
        break;
      }
      if (c == L'\n') break;
      if (c != L'\r') typed.push_back(c);
      // This counts UTF-16 units, while the caller's limit is in bytes, hence the second cut after
      // the conversion. With a limit of 8, five Cyrillic letters pass here, become 10 bytes and
      // are cut to 8.
      if (typed.size() > limit) break;
    }
    SetConsoleMode(input, saved);
    std::fputs("\n", stderr);
    line = WideToUtf8(typed);
    if (line.size() > limit) line.resize(limit);
    return result;
  }
  // Redirected input is taken a byte at a time so that nothing after the line feed is consumed.
  // End of input returns kRead with what was gathered, possibly an empty line.
  for (char c = 0; line.size() < limit;) {
    const int got = _read(0, &c, 1);
    if (got == 1 && c != '\n') {
      line.push_back(c);
      continue;
    }
    if (got < 0) return LineRead::kFailed;
    break;
  }
  return LineRead::kRead;
}

void CatchStopRequests(void (*on_stop)(int signal_number)) {
  // Stored before the handler is registered, so that the first event already finds its callback.
  stop_callback.store(on_stop);
  // A process may start with Ctrl-C ignored (its parent's choice, inherited); the check
  // answers it all the same, as the POSIX build answers a SIGINT ignored at its start.
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

uint32_t CurrentThreadNumber() {
  return GetCurrentThreadId();
}

int UsableCpus() {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 1;
  int count = 0;
  // Each pass clears the lowest set bit, so the loop runs once per usable CPU: 1011 becomes 1010,
  // 1000, 0 and counts 3. An empty mask is reported as one CPU.
  for (; process != 0; process &= process - 1) ++count;
  return count > 0 ? count : 1;
}

}  // namespace plat
