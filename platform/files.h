// Files as the engine, the outputs and the directory search use them, over the operating
// system's own calls: read-only opens that share the file with its writers, reads at an
// offset, the outputs' writes, what a path names, and the entries of a directory.
//
// Paths are the file system's paths as OsPath gives them (UTF-8 on Windows, where the calls
// take UTF-16; any bytes on POSIX). Descriptors are C run-time descriptors on both systems
// (on Windows over the file's handle), so that their owners keep an int. Failures set errno
// to the nearest POSIX code and return -1 or false. One implementation per system:
// files_posix.cc, files_windows.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace plat {

// What a path or a descriptor names. `device` and `file_id` together tell one file from
// another (POSIX: st_dev and st_ino; Windows: the volume's serial number and the file index).
struct FileStatus {
  bool regular = false;
  bool directory = false;
  uint64_t size = 0;
  uint64_t device = 0;
  uint64_t file_id = 0;
};

inline bool SameFile(const FileStatus& a, const FileStatus& b) {
  return a.device == b.device && a.file_id == b.file_id;
}

// Opens for reading only, without blocking on a FIFO or a device and without taking a
// terminal. Other programs may go on reading, writing, renaming and deleting the file: a file
// the engine of a running application holds open can still be checked. -1 with errno.
int OpenForReading(const std::string& os_path);
// Opens for reading from the start on, as a stream (a FIFO waits for its writer). -1 with errno.
int OpenStream(const std::string& os_path);
// One read from the stream's position: the bytes read (0 at the end), or -1.
int64_t ReadSome(int fd, void* out, std::size_t length);
// Creates or empties a file for writing (read by others meanwhile), with `mode`'s permission
// bits less the umask where the system has them. -1 with errno.
int CreateForWriting(const std::string& os_path, unsigned mode = 0666);
// Creates a new file for writing, named as `path_template` with its last six characters
// ("XXXXXX") replaced by what makes the name new; `path_template` then holds that name. Its
// permission bits are 0600. -1 with errno.
int CreateUnique(std::string& path_template);
int CloseFile(int fd);  // 0, or -1 with errno (late write errors count)

// Gives the file permission bits `mode` (fchmod); true where the system has none to give.
bool SetPermissions(int fd, unsigned mode);
// The process's umask, read without changing it; 0 where the system has none.
unsigned ProcessUmask();
// Writes the file's data through to the disk (fsync): a disk that fills may tell only then.
bool SyncFile(int fd);
// Renames `from` to `to`, replacing a file there, as one step. false with errno.
bool RenameReplacing(const std::string& from, const std::string& to);
// Removes the file's name. false with errno.
bool RemoveFile(const std::string& os_path);
// 0 when this process may write into the entry (a directory: create in it), else an errno
// code. POSIX asks with the effective ids (faccessat, AT_EACCESS); Windows goes by a file's
// read-only attribute, as its run-time does, and makes and deletes a hidden file in a
// directory, since its access list, not an attribute, says whether files can be made there.
int WriteAccess(const std::string& os_path, bool directory);

// Follows symbolic links as stat does.
bool StatusOf(const std::string& os_path, FileStatus& out);
bool StatusOf(int fd, FileStatus& out);
// Of the entry itself, as lstat: a symbolic link (on Windows any reparse point) is neither
// regular nor a directory.
bool EntryStatusOf(const std::string& os_path, FileStatus& out);
// Whether the entry exists at all (a dangling link included).
bool EntryExists(const std::string& os_path);

// One read of at most `length` bytes at `offset`: the bytes read (0 at the end), or -1.
int64_t ReadAt(int fd, void* out, std::size_t length, uint64_t offset);
// One buffer of a read into several.
struct ReadPart {
  void* data;
  std::size_t size;
};
// Reads the parts one after the other from `offset` on: the bytes read, or -1. Short only at
// the end of the file.
int64_t ReadPartsAt(int fd, const ReadPart* parts, int count, uint64_t offset);
// One write: the bytes written, or -1.
int64_t WriteSome(int fd, const void* bytes, std::size_t length);

// The text of an errno code; safe on any thread.
std::string ErrorText(int error);

// 0 when `os_path` is a directory whose entries can be read, else an errno code (ENOENT or
// ENOTDIR when it is no directory).
int DirectoryReadable(const std::string& os_path);

// Calls `entry` for every entry of directory `os_path` that `wanted` takes, with its name (as
// the file system's path takes it), whether it is a directory and its size (0 for one); false
// when the directory cannot be opened. A symbolic link shows what it leads to; one that leads
// nowhere shows as a file of size 0.
using DirectoryFilter = std::function<bool(const std::string& os_name)>;
using DirectoryVisitor =
    std::function<void(const std::string& os_name, bool is_directory, int64_t size)>;
bool ListDirectory(const std::string& os_path, const DirectoryFilter& wanted,
                   const DirectoryVisitor& entry);

}  // namespace plat
