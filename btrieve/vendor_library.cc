// Loading the vendor's client library and forwarding the engine calls to it.
#include "btrieve/vendor_library.h"

#include <dlfcn.h>

#include <stdexcept>

namespace btr {
namespace {

constexpr const char* kEntryPoint = "BTRCALLID";

std::string LoaderReason() {
  const char* reason = dlerror();
  return reason != nullptr ? reason : "no reason given";
}

}  // namespace

VendorLibraryEngine::VendorLibraryEngine(const std::string& path) : path_(path) {
  dlerror();  // forget an older failure, so the reason below is ours
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr)
    throw std::runtime_error("cannot load the Btrieve client library " + path + ": " +
                             LoaderReason());
  dlerror();
  void* symbol = dlsym(handle_, kEntryPoint);
  if (symbol == nullptr) {
    const std::string reason = LoaderReason();
    dlclose(handle_);
    handle_ = nullptr;
    throw std::runtime_error("the Btrieve client library " + path + " has no entry point " +
                             kEntryPoint + ": " + reason);
  }
  call_ = reinterpret_cast<BtrCallIdFunction>(symbol);
}

VendorLibraryEngine::~VendorLibraryEngine() {
  if (handle_ != nullptr) dlclose(handle_);
}

int16_t VendorLibraryEngine::Call(uint16_t operation, void* pos_block, void* data_buffer,
                                  uint32_t* data_length, void* key_buffer, uint8_t key_length,
                                  int8_t key_number, void* client_id) {
  return call_(operation, pos_block, data_buffer, data_length, key_buffer, key_length, key_number,
               client_id);
}

}  // namespace btr
