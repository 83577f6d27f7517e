#!/usr/bin/env bash
# btrcheck.exe under Wine against the Linux build's btrcheck over the same directories: the
# project's own sample directory (btrcheck-make-samples) and the real sample files. The saved
# protocols, the error lists and the exit statuses must be the same, and standard output (a
# file here) must hold the protocol's lines in code page 1251 as well; the one difference
# allowed is the delimiter between the directory and a name, '\' on Windows and '/' on Linux.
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

failures=0
compare() {  # DIRECTORY ARGUMENTS...
  local dir=$1
  shift
  local status_linux=0 status_windows=0
  LC_ALL=ru_RU.UTF-8 "$linux_build/btrcheck" "$@" --save "$work/linux.txt" \
    --errors "$work/linux-errors.txt" "$dir" >/dev/null 2>"$work/linux.err" || status_linux=$?
  LC_ALL=ru_RU.UTF-8 "$wine_run" "$exe" "$@" --save "$(windows_path "$work/windows.txt")" \
    --errors "$(windows_path "$work/windows-errors.txt")" "$(windows_path "$dir")" \
    >"$work/windows.out" 2>"$work/windows.err" || status_windows=$?
  # The Windows paths of the directory become the Linux ones, then every byte must agree.
  python3 - "$work" "$(windows_path "$dir")" "$dir" <<'PY'
import sys
work, windows_dir, linux_dir = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode()
for name in ("windows.txt", "windows-errors.txt", "windows.out"):
    path = f"{work}/{name}"
    data = open(path, "rb").read().replace(windows_dir + b"\\", linux_dir + b"/")
    open(path, "wb").write(data)
PY
  tr -d '\r' <"$work/linux.txt" >"$work/linux.out"
  local what="btrcheck $* $dir"
  if [ "$status_linux" != "$status_windows" ]; then
    echo "compare: $what: exit status $status_linux on Linux, $status_windows on Windows" >&2
    cat "$work/windows.err" >&2
    failures=$((failures + 1))
  fi
  for pair in "linux.txt windows.txt" "linux-errors.txt windows-errors.txt" "linux.out windows.out"; do
    set -- $pair
    if ! cmp -s "$work/$1" "$work/$2"; then
      echo "compare: $what: $2 differs from $1:" >&2
      diff <(iconv -f cp1251 -t utf-8 "$work/$1") <(iconv -f cp1251 -t utf-8 "$work/$2") | head -20 >&2
      failures=$((failures + 1))
    fi
  done
  echo "compare: $what: the same (exit status $status_linux, $(wc -l <"$work/linux.txt") lines)"
}

compare "$work/sample-data"
compare "$work/sample-data" --order all --mask badindex.dbt
compare "$work/sample-data" --order key0 --reverse
if [ -n "$real_samples" ] && [ -d "$real_samples" ]; then
  compare "$real_samples" --mask '*.DAT' --order all
  compare "$real_samples" --mask '*.dat' --reverse
else
  echo "compare: no real sample files; only the project's own sample directory was compared"
fi
exit $((failures > 0))
