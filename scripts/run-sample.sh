#!/usr/bin/env bash
# With a display (DISPLAY or WAYLAND_DISPLAY set): builds the window btrcheck-gui, writes the
# project's own sample data files and opens the window on them; the start button checks them.
# Without one it says so and runs the command line instead, as follows.
#
# Builds btrcheck, writes the project's own sample data files, and checks them, so that the
# whole protocol of a real check is on the screen: the whole directory in physical order, then
# the file with the damaged index by all keys, where the pass of its key 1 fails although the
# physical pass reads every record. Some sample files are damaged on purpose: btrcheck finding
# errors (exit status 1) is the expected outcome; a usage or set-up error (exit status 2) fails
# this script.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

# The build directory; build/ unless BTRCHECK_BUILD_DIR names another one.
build=${BTRCHECK_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
display=${DISPLAY:-${WAYLAND_DISPLAY:-}}
targets=(btrcheck btrcheck-make-samples)
[ -n "$display" ] && targets+=(btrcheck-gui)
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

samples=$build/sample-data
rm -rf "$samples"
mkdir -p "$samples"
"$build"/btrcheck-make-samples "$samples"

if [ -n "$display" ]; then
  echo "run-sample: opening the window on $samples (display $display); press Проверить to check"
  exec "$build"/btrcheck-gui "$samples"
fi
echo "run-sample: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): running the command line"

check() {
  echo "run-sample: $build/btrcheck $*"
  local status=0
  "$build"/btrcheck "$@" || status=$?
  case $status in
    0) echo "run-sample: the check found no errors" ;;
    1) echo "run-sample: the check found errors, as the damaged samples make it" ;;
    *) echo "run-sample: btrcheck failed with exit status $status" >&2; exit "$status" ;;
  esac
}
check "$samples"
check --order all --mask badindex.dbt "$samples"
