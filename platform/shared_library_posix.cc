// Shared libraries over dlopen.
#include <dlfcn.h>

#include "platform/shared_library.h"

namespace plat {
namespace {

std::string LoaderReason() {
  const char* reason = dlerror();
  return reason != nullptr ? reason : "no reason given";
}

}  // namespace

void* OpenSharedLibrary(const std::string& path, std::string& reason) {
  dlerror();  // forget an older failure, so the reason below is ours
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) reason = LoaderReason();
  return library;
}

void* FindSymbol(void* library, const char* name, std::string& reason) {
  dlerror();
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) reason = LoaderReason();
  return symbol;
}

void CloseSharedLibrary(void* library) {
  dlclose(library);
}

}  // namespace plat
