# Cross build for 32-bit Windows (the vendor's older client libraries are 32-bit only); as
# mingw-w64-x86_64.cmake otherwise.
set(BTRCHECK_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
