// Opening a regular file for reading without opening anything else on the way.
//
// Opening has effects on what is no file: a FIFO releases its waiting writer, a serial port
// raises its lines, a watchdog starts, a tape rewinds. So the kind is decided from stat (and
// lstat, for what a symbolic link names) before any open, and an entry that is no regular file
// is never opened. An entry swapped between that decision and the open is caught by comparing
// the opened descriptor with the first answer: a link put in place of a file is not followed
// (O_NOFOLLOW), and anything else that is not the file first seen is closed again unread.
#pragma once

#include <sys/stat.h>

#include <string>

namespace plat {

struct RegularFile {
  int fd = -1;               // open for reading when >= 0; the caller closes it
  bool not_regular = false;  // a directory, FIFO, socket or device, or swapped for one
  int error = 0;             // else the errno of the failure (ENOENT, EACCES, ...)
  struct stat st {};         // of the opened file
};

// Opens `os_path` read-only (no controlling terminal, close on exec, never blocking).
RegularFile OpenRegularFile(const std::string& os_path);

}  // namespace plat
