// Loading the vendor's client library and forwarding the engine calls to it.
#include "btrieve/vendor_library.h"

#include <stdexcept>

#include "platform/shared_library.h"

namespace btr {
namespace {

constexpr const char* kEntryPoint = "BTRCALLID";
// The names it may be exported under: a 32-bit Windows DLL linked without a list of exports
// names a stdcall function by its decorated name (the bytes of its arguments after '@').
#if defined(_WIN32) && !defined(_WIN64)
constexpr const char* kEntryPointNames[] = {kEntryPoint, "BTRCALLID@32", "_BTRCALLID@32"};
#else
constexpr const char* kEntryPointNames[] = {kEntryPoint};
#endif

}  // namespace

VendorLibraryEngine::VendorLibraryEngine(const std::string& path) : path_(path) {
  std::string reason;
  handle_ = plat::OpenSharedLibrary(path, reason);
  if (handle_ == nullptr)
    throw std::runtime_error("cannot load the Btrieve client library " + path + ": " + reason);
  void* symbol = nullptr;
  for (const char* name : kEntryPointNames) {
    std::string why;
    symbol = plat::FindSymbol(handle_, name, why);
    if (symbol != nullptr) break;
    if (reason.empty()) reason = why;  // the plain name's
  }
  if (symbol == nullptr) {
    plat::CloseSharedLibrary(handle_);
    handle_ = nullptr;
    throw std::runtime_error("the Btrieve client library " + path + " has no entry point " +
                             kEntryPoint + ": " + reason);
  }
  call_ = reinterpret_cast<BtrCallIdFunction>(symbol);
}

VendorLibraryEngine::~VendorLibraryEngine() {
  if (handle_ != nullptr) plat::CloseSharedLibrary(handle_);
}

int16_t VendorLibraryEngine::Call(uint16_t operation, void* pos_block, void* data_buffer,
                                  uint32_t* data_length, void* key_buffer, uint8_t key_length,
                                  int8_t key_number, void* client_id) {
  return call_(operation, pos_block, data_buffer, data_length, key_buffer, key_length, key_number,
               client_id);
}

}  // namespace btr
