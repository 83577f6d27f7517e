// Runs a body of damage tests in a forked child, so that a crash, a hang (the body sets its own
// alarm) or memory run out ends the child rather than the test, and is reported with the case
// the child was at. The address space is limited unless the address sanitizer is on.
#pragma once

#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <new>
#include <string>

#include "tests/support/damage.h"

namespace btrdamage {

// Tells the parent which case the child is at.
using NowAt = std::function<void(const std::string& name)>;

// Runs `body` in a child; returns the problems it returned, and how the child died if it did
// (`what` names the work in that line: "session", "salvage").
inline std::string InForkedChild(const std::string& what,
                                 const std::function<std::string(const NowAt&)>& body) {
  struct Shared {
    char current[512];
    char problems[16384];
  };
  void* memory =
      ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return "mmap failed";
  auto* shared = new (memory) Shared{};
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    if (!kAddressSanitizer) {
      // Far above what these small files need, far below a count taken for a size.
      const rlimit limit{512u << 20, 512u << 20};
      ::setrlimit(RLIMIT_AS, &limit);
    }
    std::string problems;
    int status = 0;
    // An exception must end the child here, never unwind into the test framework's copy.
    try {
      problems = body([shared](const std::string& name) {
        std::snprintf(shared->current, sizeof shared->current, "%s", name.c_str());
      });
    } catch (const std::exception& e) {
      problems += std::string("exception ") + e.what() + "\n";
      status = 4;
    }
    std::snprintf(shared->problems, sizeof shared->problems, "%s", problems.c_str());
    _exit(status);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  std::string result = shared->problems;
  if (WIFSIGNALED(status)) {
    result += what + " died of signal " + std::to_string(WTERMSIG(status)) +
              (WTERMSIG(status) == SIGALRM ? " (hang)" : "") + " at " + shared->current + "\n";
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    result += what + " exited with " + std::to_string(WEXITSTATUS(status)) + " at " +
              shared->current + "\n";
  }
  ::munmap(memory, sizeof(Shared));
  return result;
}

}  // namespace btrdamage
