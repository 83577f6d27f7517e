#!/usr/bin/env bash
# Builds the Windows command line with the MinGW-w64 cross compilers, 64-bit and 32-bit (the
# vendor's older client libraries are 32-bit only), and leaves it with a short README for
# Windows users in one folder: dist/windows/ (or the folder given), as
#   btrcheck.exe        64-bit Windows
#   x86/btrcheck.exe    32-bit Windows, for a 32-bit vendor's library
#   README.txt
# Each program is one file: the C and C++ run time is linked in. No Qt: the window stays
# Linux's. Usage: build-windows.sh [FOLDER]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
out=${1:-dist/windows}
jobs=${BTRCHECK_JOBS:-$(nproc)}

build() {  # TOOLCHAIN BUILD_DIR
  cmake -S . -B "$2" -G Ninja -DCMAKE_TOOLCHAIN_FILE="cmake/$1.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DBTRCHECK_WERROR=ON >/dev/null
  cmake --build "$2" -j"$jobs" --target btrcheck
}
build mingw-w64-x86_64 build-windows-x64
build mingw-w64-i686 build-windows-x86

mkdir -p "$out/x86"
x86_64-w64-mingw32-strip -o "$out/btrcheck.exe" build-windows-x64/btrcheck.exe
i686-w64-mingw32-strip -o "$out/x86/btrcheck.exe" build-windows-x86/btrcheck.exe
# Notepad and the console read CR LF.
sed 's/$/\r/' docs/windows-readme.txt >"$out/README.txt"
echo "build-windows: $out/btrcheck.exe, $out/x86/btrcheck.exe and $out/README.txt"
