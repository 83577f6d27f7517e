// Shared libraries over LoadLibraryExW and GetProcAddress.
#include <windows.h>

#include "platform/shared_library.h"
#include "platform/windows_text.h"

namespace plat {
namespace {

// Reads GetLastError before anything else, since the calls that follow may overwrite it; for the
// same reason callers must come here straight after the failed call.
std::string LoaderReason() {
  const DWORD error = GetLastError();
  char* text = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<char*>(&text),
      0, nullptr);
  std::string reason = n != 0 && text != nullptr ? std::string(text, n) : std::string();
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text with LocalAlloc, so it is
  // released here, after the copy.
  if (text != nullptr) LocalFree(text);
  // System messages end in a line break; without it the number follows on the same line. When no
  // English text is found, "(error 126)" stands alone.
  while (!reason.empty() &&
         (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' '))
    reason.pop_back();
  return reason + (reason.empty() ? "" : " ") + "(error " + std::to_string(error) + ")";
}

}  // namespace

void* OpenSharedLibrary(const std::string& path, std::string& reason) {
  const bool has_directory = path.find_first_of("\\/") != std::string::npos;
  // No error box for a DLL that is missing or damaged: a batch tool says so on stderr.
  const UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE library = LoadLibraryExW(Utf8ToWide(path).c_str(), nullptr,
                                   has_directory ? LOAD_WITH_ALTERED_SEARCH_PATH : 0);
  // Taken before the error mode is put back, so that call cannot disturb the last error.
  if (library == nullptr) reason = LoaderReason();
  SetErrorMode(previous);
  return reinterpret_cast<void*>(library);
}

void* FindSymbol(void* library, const char* name, std::string& reason) {
  FARPROC symbol = GetProcAddress(static_cast<HMODULE>(library), name);
  if (symbol == nullptr) reason = LoaderReason();
  return reinterpret_cast<void*>(symbol);
}

// Pointers from FindSymbol must not be used once the library is unloaded.
void CloseSharedLibrary(void* library) {
  FreeLibrary(static_cast<HMODULE>(library));
}

}  // namespace plat
