// A stand-in for the vendor's client library, for the command line's tests. Files are told
// apart by their names:
//   ...owned...    opens only with the owner name "secret owner" (else status 51)
//   ...endless...  a file whose records never end, for stopping a check that is under way;
//                  its first read creates NAME.reading, so that a test knows the pass is on
//   ...stuck...    a file whose first record never comes: the call does not return
//   ...missing...  a file that is not there (status 12)
//   anything else  an empty file
// Every file has record length 8 and no indexes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

constexpr uint16_t kOpen = 0, kClose = 1, kStat = 15, kStepFirst = 33, kStepNext = 24;
constexpr int16_t kEndOfFile = 9, kFileNotFound = 12, kInvalidOwner = 51, kInvalidOperation = 1;
constexpr uint8_t kEndless = 'E', kStuck = 'S', kEmpty = 'Z';

std::string endless_name;  // of the endless file opened last

void MarkReading() {
  if (endless_name.empty()) return;
  const int fd = ::open((endless_name + ".reading").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
  endless_name.clear();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int16_t BTRCALLID(
    uint16_t operation, void* pos_block, void* data_buffer, uint32_t* data_length, void* key_buffer,
    uint8_t, int8_t, void*) {
  auto* pos = static_cast<uint8_t*>(pos_block);
  auto* data = static_cast<uint8_t*>(data_buffer);
  switch (operation) {
    case kOpen: {
      const char* name = static_cast<const char*>(key_buffer);
      if (std::strstr(name, "owned") != nullptr &&
          std::strcmp(static_cast<const char*>(data_buffer), "secret owner") != 0)
        return kInvalidOwner;
      if (std::strstr(name, "missing") != nullptr) return kFileNotFound;
      pos[0] = std::strstr(name, "endless") != nullptr ? kEndless
               : std::strstr(name, "stuck") != nullptr ? kStuck
                                                       : kEmpty;
      if (pos[0] == kEndless) endless_name = name;
      return 0;
    }
    case kClose:
      pos[0] = 0;
      return 0;
    case kStat: {
      std::memset(data, 0, *data_length);
      data[0] = 8;  // record length
      const uint32_t records = pos[0] == kEndless || pos[0] == kStuck ? 1000000000u : 0u;
      std::memcpy(data + 6, &records, sizeof records);
      return 0;
    }
    case kStepFirst:
    case kStepNext:
      while (pos[0] == kStuck) ::sleep(1000);  // a signal cuts a sleep short, not the call
      if (pos[0] != kEndless) return kEndOfFile;
      MarkReading();
      std::memset(data, 'r', 8);
      *data_length = 8;
      return 0;
    default:
      return kInvalidOperation;
  }
}
