# What both MinGW-w64 toolchain files share; BTRCHECK_MINGW_TRIPLE names the target.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${BTRCHECK_MINGW_TRIPLE})
set(CMAKE_C_COMPILER ${BTRCHECK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BTRCHECK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${BTRCHECK_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${BTRCHECK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# off_t and the run time's file calls 64-bit on 32-bit Windows too (the tests' files).
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
# One file to copy: libgcc, libstdc++ and winpthread go into every program and DLL.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
# Wine runs what the build made; scripts/wine-run.sh keeps it headless and quiet.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
