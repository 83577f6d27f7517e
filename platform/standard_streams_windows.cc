// OpenClosedStandardStreams: NUL in place of a standard descriptor the program was started
// without (a parent with no console, or one that gave no handle for it).
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/standard_streams.h"

namespace plat {

bool OpenClosedStandardStreams() {
  std::FILE* const streams[] = {stdin, stdout, stderr};
  for (int fd = 0; fd <= 2; ++fd) {
    // -2: the run-time's descriptor has no handle behind it; -1: no such descriptor.
    const intptr_t handle = _get_osfhandle(fd);
    if (handle != -1 && handle != -2) continue;
    const int opened = _open("NUL", (fd == 0 ? _O_RDONLY : _O_WRONLY) | _O_BINARY);
    if (opened < 0) return false;
    if (opened != fd) {
      const int moved = _dup2(opened, fd);
      _close(opened);
      if (moved != 0) return false;
    }
#if !defined(_UCRT)
    // The run-time set the stream of a descriptor without a handle to no descriptor (-2),
    // where every write fails: it is tied to the descriptor that now holds NUL, so that the
    // protocol and the notes go nowhere, as on Linux, instead of failing the run.
    if (_fileno(streams[fd]) < 0) {
      streams[fd]->_file = fd;
      std::clearerr(streams[fd]);
    }
#endif
  }
  return true;
}

}  // namespace plat
