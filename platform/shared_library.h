// Loading a shared library (a DLL on Windows) by path and finding its entry points: dlopen
// on POSIX, LoadLibrary on Windows. One implementation per system.
#pragma once

#include <string>

namespace plat {

// The loaded library, or null with the loader's reason. A path without a directory is looked
// up the way the system's loader looks up libraries; on Windows a DLL named with a directory
// finds the DLLs it needs beside itself first.
void* OpenSharedLibrary(const std::string& path, std::string& reason);
// The entry point `name`, or null with the loader's reason.
void* FindSymbol(void* library, const char* name, std::string& reason);
void CloseSharedLibrary(void* library);

}  // namespace plat
