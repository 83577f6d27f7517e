// An engine that hands every call to the vendor's client library: a shared library, loaded by
// the path the front end was given, that exports BTRCALLID with C linkage.
#pragma once

#include <string>

#include "btrieve/engine_api.h"

namespace btr {

class VendorLibraryEngine final : public Engine {
 public:
  // Loads the library and finds its BTRCALLID. Throws std::runtime_error naming the path and
  // the loader's reason when the library cannot be loaded or lacks the entry point. A path
  // without '/' is looked up the way the system's loader looks up libraries.
  explicit VendorLibraryEngine(const std::string& path);
  ~VendorLibraryEngine() override;  // unloads the library
  VendorLibraryEngine(const VendorLibraryEngine&) = delete;
  VendorLibraryEngine& operator=(const VendorLibraryEngine&) = delete;

  int16_t Call(uint16_t operation, void* pos_block, void* data_buffer, uint32_t* data_length,
               void* key_buffer, uint8_t key_length, int8_t key_number, void* client_id) override;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  void* handle_ = nullptr;
  BtrCallIdFunction call_ = nullptr;
};

}  // namespace btr
