#!/usr/bin/env bash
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
cmake --build "$build" -j"$(nproc)" --target btrcheck btrcheck-make-samples

samples=$build/sample-data
rm -rf "$samples"
mkdir -p "$samples"
"$build"/btrcheck-make-samples "$samples"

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
