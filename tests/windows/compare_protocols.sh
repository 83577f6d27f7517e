#!/usr/bin/env bash
# btrcheck.exe under Wine against the Linux build's btrcheck over the same directories: the
# project's own sample directory (btrcheck-make-samples) and the real sample files. The saved
# protocols, the error lists and the exit statuses must be the same, and standard output (a
# file here) must hold the protocol's lines in code page 1251 as well; so must the salvage
# outputs, the JSON report and the metrics of a run with the additions. The differences
# allowed: the delimiter between a directory and a name, '\' on Windows and '/' on Linux
# (escaped as '\\' in JSON and the metrics' labels), the drive Z: of a Windows path, and the
# times of the run in the report and the metrics.
# Usage: compare_protocols.sh LINUX_BUILD_DIR BTRCHECK_EXE [REAL_SAMPLES_DIR]
set -euo pipefail
linux_build=$1
exe=$2
real_samples=${3:-}
wine_run=$(cd "$(dirname "$0")/../../scripts" && pwd)/wine-run.sh
for program in "$linux_build/btrcheck" "$linux_build/btrcheck-make-samples"; do
  [ -x "$program" ] || { echo "compare: no $program (build the Linux tree first)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/btrcheck-compare-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/sample-data"
"$linux_build/btrcheck-make-samples" "$work/sample-data" >/dev/null

# Wine's drive Z: is the root of the Linux file system.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

# The outputs of an earlier run, which --force replaces: a salvage of every file of the
# directory and both reports.
stale_outputs() {
  mkdir -p "$work/run/salvage"
  local file
  for file in "$dir"/*; do
    printf 'stale\n' >"$work/run/salvage/${file##*/}.seq"
    printf 'stale\n' >"$work/run/salvage/${file##*/}.lost.txt"
  done
  printf 'stale\n' >"$work/run/report.json"
  printf 'stale\n' >"$work/run/metrics.prom"
}

failures=0
# Runs both programs over DIRECTORY with ARGUMENTS, each saving its protocol and error list
# into $work/run (where "@OUT@" in an argument stands for that directory, in the program's
# own spelling), then compares everything each left there, its standard output and its exit
# status. The results are kept in $work/linux and $work/windows.
compare() {  # DIRECTORY ARGUMENTS...
  local dir=$1
  shift
  local status_linux=0 status_windows=0 args=()
  rm -rf "$work/run" "$work/linux" "$work/windows"
  stale_outputs
  args=("${@//@OUT@/$work/run}")
  LC_ALL=ru_RU.UTF-8 "$linux_build/btrcheck" "${args[@]}" --save "$work/run/protocol.txt" \
    --errors "$work/run/errors.txt" "$dir" >"$work/linux.out" 2>"$work/linux.err" ||
    status_linux=$?
  mv "$work/run" "$work/linux"
  stale_outputs
  args=()
  local arg
  for arg; do
    [[ $arg == *@OUT@* ]] && arg=$(windows_path "${arg//@OUT@/$work/run}")
    args+=("$arg")
  done
  LC_ALL=ru_RU.UTF-8 "$wine_run" "$exe" "${args[@]}" \
    --save "$(windows_path "$work/run/protocol.txt")" \
    --errors "$(windows_path "$work/run/errors.txt")" "$(windows_path "$dir")" \
    >"$work/windows.out" 2>"$work/windows.err" || status_windows=$?
  mv "$work/run" "$work/windows"
  # Standard output is a file: on Linux the protocol in the locale's UTF-8, on Windows in 1251,
  # so Windows' is held against the saved protocol, without its CRs.
  tr -d '\r' <"$work/linux/protocol.txt" >"$work/linux/stdout"
  mv "$work/windows.out" "$work/windows/stdout"
  # The Windows paths of the checked directory and of the outputs become the Linux ones, in
  # the plain text of the protocol and the lost lists and in the escaped strings of the JSON
  # report and the metrics' labels; the times of the run, which no two runs share, go.
  python3 - "$work" "$(windows_path "$dir")" "$dir" "$(windows_path "$work/run/salvage")" \
    "$work/run/salvage" "$(windows_path "$work/run")" "$work/run" <<'PY'
import os, re, sys
work, pairs = sys.argv[1], sys.argv[2:]
pairs = [(pairs[i].encode(), pairs[i + 1].encode()) for i in range(0, len(pairs), 2)]
times = [(re.compile(rb'"(started|ended)":"[^"]*"'), rb'"\1":"TIME"'),
         (re.compile(rb'"duration_seconds":[0-9.e+-]+'), rb'"duration_seconds":SECONDS'),
         (re.compile(rb'^(btrcheck_last_run_(timestamp|duration)_seconds) .*$', re.M), rb'\1 T')]
for side in ("linux", "windows"):
    for root, _, names in os.walk(f"{work}/{side}"):
        for name in names:
            path = os.path.join(root, name)
            data = open(path, "rb").read()
            if side == "windows":
                escaped = name.endswith((".json", ".prom"))
                for windows, linux in pairs:
                    if escaped:
                        windows = windows.replace(b"\\", b"\\\\")
                    data = data.replace(windows + (b"\\\\" if escaped else b"\\"), linux + b"/")
                    data = data.replace(windows, linux)
            if name.endswith((".json", ".prom")):
                for pattern, replacement in times:
                    data = pattern.sub(replacement, data)
            open(path, "wb").write(data)
PY
  local what="btrcheck $* $dir"
  if [ "$status_linux" != "$status_windows" ]; then
    echo "compare: $what: exit status $status_linux on Linux, $status_windows on Windows" >&2
    cat "$work/windows.err" >&2
    failures=$((failures + 1))
  fi
  if ! diff <(cd "$work/linux" && find . -type f | sort) \
      <(cd "$work/windows" && find . -type f | sort) >&2; then
    echo "compare: $what: the two runs left different files" >&2
    failures=$((failures + 1))
  fi
  local file
  for file in $(cd "$work/linux" && find . -type f | sort); do
    [ -f "$work/windows/$file" ] || continue
    if ! cmp -s "$work/linux/$file" "$work/windows/$file"; then
      echo "compare: $what: $file differs:" >&2
      local text=(iconv -f cp1251 -t utf-8)
      case $file in *.json | *.prom) text=(cat) ;; esac
      diff <("${text[@]}" "$work/linux/$file") <("${text[@]}" "$work/windows/$file") |
        head -20 >&2 || true
      failures=$((failures + 1))
    fi
  done
  echo "compare: $what: the same (exit status $status_linux," \
    "$(cd "$work/linux" && find . -type f | wc -l) files, $(wc -l <"$work/linux/protocol.txt") lines)"
}

compare "$work/sample-data"
compare "$work/sample-data" --order all --mask badindex.dbt
compare "$work/sample-data" --order key0 --reverse
# The additions: the structure check, salvage over outputs already there, both reports and
# four workers, all at once.
outputs=(--deep --jobs 4 --salvage @OUT@/salvage --force --json @OUT@/report.json
  --metrics @OUT@/metrics.prom)
compare "$work/sample-data" "${outputs[@]}"
compare "$work/sample-data" "${outputs[@]}" --order all
if [ -n "$real_samples" ] && [ -d "$real_samples" ]; then
  compare "$real_samples" --mask '*.DAT' --order all
  compare "$real_samples" --mask '*.dat' --reverse
  compare "$real_samples" --mask '*.DAT' "${outputs[@]}" --order all
else
  echo "compare: no real sample files; only the project's own sample directory was compared"
fi
exit $((failures > 0))
