#!/usr/bin/env bash
# Runs the fuzzers of a clang build made for them (build-fuzz/, see the README) side by side
# for SECONDS each (default 600): engine_fuzz, a data file image through our engine, and
# check_fuzz, the same image through whole check runs. Their corpora start from seeds written
# here: small sound files of both families, the project's own sample directory and, where
# they are at hand, the real sample files beside the project. Everything they write stays
# under /tmp/btrcheck-fuzz, or BTRCHECK_FUZZ_DIR (so that two runs can go side by side); a
# finding is kept in its artifacts-* folder and fails the script.
# Further arguments go to both fuzzers as they are (e.g. -fork=2 -ignore_crashes=1).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
shift || true
build=build-fuzz
if [ ! -x "$build/engine_fuzz" ] || [ ! -x "$build/check_fuzz" ]; then
  echo "fuzz: no fuzzers in $build/; build them first (see the README)" >&2
  exit 2
fi

work=${BTRCHECK_FUZZ_DIR:-/tmp/btrcheck-fuzz}
seeds=$work/seeds
rm -rf "$seeds"
mkdir -p "$seeds"
"$build"/btrcheck-fuzz-seeds "$seeds" >/dev/null
"$build"/btrcheck-make-samples "$seeds"
if [ -d ../shared/btrieve-samples ]; then
  # Copies: the real samples are never written, not even by a fuzzer's corpus.
  cp ../shared/btrieve-samples/*.DAT "$seeds/"
  chmod u+w "$seeds"/*.DAT
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
pids=()
for fuzzer in engine check; do
  corpus=$work/corpus-$fuzzer
  mkdir -p "$corpus" "$work/artifacts-$fuzzer"
  cp -n "$seeds"/* "$corpus/"
  # Inputs up to 64 KiB take the small seeds whole and the large samples cut; no allocation
  # for such an input needs anywhere near 512 MiB.
  "$build/${fuzzer}_fuzz" -max_len=65536 -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 \
    -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/artifacts-$fuzzer/" \
    "$@" "$corpus" >"$work/$fuzzer.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  fuzzer=$([ "$i" = 0 ] && echo engine || echo check)
  if wait "${pids[$i]}"; then
    # The last status line counts the inputs run, with and without -fork.
    runs=$(grep -E '^#[0-9]+' "$work/$fuzzer.log" | tail -n 1 | sed 's/^#\([0-9]*\).*/\1/')
    echo "fuzz: ${fuzzer}_fuzz found nothing in ${runs:-0} inputs"
  else
    echo "fuzz: ${fuzzer}_fuzz found a fault: see $work/$fuzzer.log and $work/artifacts-$fuzzer/" >&2
    status=1
  fi
done
exit "$status"
