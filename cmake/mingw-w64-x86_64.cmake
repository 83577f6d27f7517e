# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix threads: std::thread needs
# them), the C and C++ run time linked in statically so that btrcheck.exe is one file.
# Tests run through Wine (ctest uses CMAKE_CROSSCOMPILING_EMULATOR).
set(BTRCHECK_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
