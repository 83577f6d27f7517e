// What the front ends and the hand-over ask of the operating system besides files: the
// program's arguments, the standard streams and the terminal, a stop asked for from outside,
// and the CPUs the process may use. One implementation per system: system_posix.cc,
// system_windows.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// The program's arguments in the terminal's text (TerminalCharsetIs1251): as main got them on
// POSIX; on Windows in UTF-8, from the UTF-16 command line, since main's copy is in the ANSI
// code page and loses every character that page lacks.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// Has the memory allocator keep what is freed for the next allocations, large ones too, instead
// of handing it back to the system at once: workers that check file after file allocate their
// read buffers anew for each, and each mapping made or let go of, and each growth or shrinking
// of a thread's heap, takes the process's lock of its memory map for writing (a mapping let go
// of also interrupts every CPU the other workers run on) while they fault their own pages in.
// To be called before any thread starts; where the allocator offers no such settings, nothing.
void KeepFreedMemoryForReuse();

// Sets the standard streams up for the protocol: on Windows binary (a line ends in "\n" as on
// Linux) and, on a console, with the cursor controls of the progress bar understood.
void PrepareStandardStreams();

// Whether the terminal's text is code page 1251 (a 1251 locale) rather than UTF-8. On Windows
// never: WriteText converts for the console and for files alike.
bool TerminalCharsetIs1251();

// Whether descriptor `fd` (0, 1, 2) is a terminal (on Windows: a console).
bool IsTerminal(int fd);

// Writes the terminal's text to `stream`, and flushes it unless `flush` is false (the text then
// waits in the stream's buffer); false when that fails. On Windows a console gets the text as
// UTF-16 at once (whatever its code page: a Russian console's is 866, not 1251), a file or a
// pipe gets it as code page 1251 bytes.
bool WriteText(std::FILE* stream, std::string_view text, bool flush = true);

// Reads the first line of standard input, at most `limit` bytes of it, without its line end.
// At a terminal `prompt` goes to standard error first and what is typed is not echoed; an
// interrupt (Ctrl-C) while it waits gives the terminal its echo back and ends the read.
enum class LineRead { kRead, kInterrupted, kFailed };
LineRead ReadStandardInputLine(const char* prompt, std::size_t limit, std::string& line);

// A stop asked for from outside (POSIX: SIGINT, SIGTERM, SIGHUP; Windows: Ctrl-C and
// Ctrl-Break at the console, both given as SIGINT) calls `on_stop` with that signal's number,
// once: a second one ends the program at once. A reader that goes away (btrcheck | head)
// shows as a failed write, not as an end of the program. `on_stop` may run on any thread and
// in a signal handler: it may only store to a lock-free atomic.
void CatchStopRequests(void (*on_stop)(int signal_number));

// The calling thread's number as the system counts threads (gettid, GetCurrentThreadId).
uint32_t CurrentThreadNumber();

// The CPUs this process may run on (taskset, cgroups' cpusets, an affinity mask); 1 when
// that cannot be told.
int UsableCpus();

}  // namespace plat
