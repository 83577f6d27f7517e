#!/usr/bin/env bash
# Line and branch coverage of btrfile/, deepcheck/ and engine/ over the fuzzers' corpora: runs
# every input of $work/corpus-engine and $work/corpus-check once through the harnesses of a
# clang build with source-based coverage (build-cov/, configured here when missing), merges the
# profiles and prints llvm-cov's report per file. Then tests/fuzz/reachable_coverage.py gives
# the figures over the lines an input image can reach: all lines less those that
# tests/fuzz/unreachable.txt names, each with its reason. $work is /tmp/btrcheck-fuzz or
# BTRCHECK_FUZZ_DIR, as for scripts/fuzz.sh; the profiles and the reports (coverage.txt, the
# JSON export coverage.json, reachable.txt) go there too.
set -euo pipefail
cd "$(dirname "$0")/.."

work=${BTRCHECK_FUZZ_DIR:-/tmp/btrcheck-fuzz}
build=build-cov
llvm_suffix=${LLVM_SUFFIX:--14}
profdata=$(command -v "llvm-profdata$llvm_suffix" || command -v llvm-profdata)
cov=$(command -v "llvm-cov$llvm_suffix" || command -v llvm-cov)

if [ ! -x "$build/engine_fuzz" ] || [ ! -x "$build/check_fuzz" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DBTRCHECK_FUZZ=ON -DBTRCHECK_COVERAGE=ON \
    -DBTRCHECK_GUI=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j "${BTRCHECK_JOBS:-4}" --target engine_fuzz check_fuzz
fi

profiles=$work/profiles
rm -rf "$profiles"
mkdir -p "$profiles"
export ASAN_OPTIONS=detect_leaks=0
for fuzzer in engine check; do
  corpus=$work/corpus-$fuzzer
  if [ ! -d "$corpus" ]; then
    echo "fuzz-coverage: no corpus in $corpus; run scripts/fuzz.sh first" >&2
    exit 2
  fi
  # -runs=0: each input of the corpus once, nothing new.
  LLVM_PROFILE_FILE="$profiles/$fuzzer-%p.profraw" "$build/${fuzzer}_fuzz" -runs=0 \
    -max_len=65536 -timeout=30 -rss_limit_mb=4096 "$corpus" >"$profiles/$fuzzer.log" 2>&1
done
"$profdata" merge -sparse "$profiles"/*.profraw -o "$profiles/merged.profdata"
sources=("$PWD/btrfile" "$PWD/deepcheck" "$PWD/engine")
"$cov" report "$build/engine_fuzz" -object "$build/check_fuzz" \
  -instr-profile="$profiles/merged.profdata" "${sources[@]}" | tee "$work/coverage.txt"
"$cov" export -format=text "$build/engine_fuzz" -object "$build/check_fuzz" \
  -instr-profile="$profiles/merged.profdata" "${sources[@]}" >"$work/coverage.json"
python3 tests/fuzz/reachable_coverage.py "$work/coverage.json" tests/fuzz/unreachable.txt "$PWD" |
  tee "$work/reachable.txt"
