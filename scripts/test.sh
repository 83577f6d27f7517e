#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test twice: in a normal build and in a build
# with the address and undefined-behaviour sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=${BTRCHECK_JOBS:-$(nproc)}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBTRCHECK_WERROR=ON
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBTRCHECK_SANITIZE=ON -DBTRCHECK_WERROR=ON
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"

# btrcheck.exe, 64-bit and 32-bit, built with MinGW-w64 and its tests run under Wine (ctest
# through scripts/wine-run.sh), its protocols compared with the Linux build's above. Skipped,
# with a note, where the cross compiler or Wine is missing.
if command -v x86_64-w64-mingw32-g++-posix >/dev/null && command -v wine >/dev/null; then
  for target in x86_64:build-win64 i686:build-win32; do
    arch=${target%%:*} dir=${target#*:}
    if [ "$arch" = i686 ] && ! { command -v i686-w64-mingw32-g++-posix >/dev/null &&
        dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null | grep -q "ok installed"; }; then
      echo "test: no 32-bit cross compiler or wine32: the i686 build is not tested" >&2
      continue
    fi
    cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="cmake/mingw-w64-$arch.cmake" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBTRCHECK_WERROR=ON -DBTRCHECK_HOST_BUILD="$PWD/build"
    cmake --build "$dir" -j"$jobs"
    # A test program that hangs under Wine fails after 15 minutes instead of holding the run.
    ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 900
  done
else
  echo "test: no MinGW-w64 cross compiler or no Wine: btrcheck.exe is not built or tested" >&2
fi
