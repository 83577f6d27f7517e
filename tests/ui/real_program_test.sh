#!/usr/bin/env bash
# The real btrcheck-gui on the X11 platform under Xvfb, driven as an operator drives it: Enter
# in the path field starts a check of the sample directory, the protocol's popup menu saves it,
# the exit button closes the window. The saved protocol must be the command line's --save of
# the same directory, byte for byte, and the program must end by itself.
# Usage: real_program_test.sh BUILD_DIR   (exit 77: skipped, no Xvfb or xdotool)
set -euo pipefail
build=$1
for tool in xvfb-run xdotool; do
  command -v "$tool" >/dev/null || { echo "skipped: no $tool"; exit 77; }
done
# A sanitizer build: the leaks of the desktop's libraries are not the program's.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$(dirname "$0")/lsan.supp"
work=$(mktemp -d /tmp/btrcheck-gui-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/samples" "$work/out"
"$build/btrcheck-make-samples" "$work/samples"

cat >"$work/drive.sh" <<'DRIVE'
set -euo pipefail
build=$1 work=$2
LC_ALL=C.UTF-8 QT_QPA_PLATFORM=xcb "$build/btrcheck-gui" "$work/samples" &
gui=$!
# The window, once it is mapped; without a window manager the focus is given to it directly.
wid=$(timeout 30 xdotool search --sync --onlyvisible --name 'Проверка битривовских')
wid=${wid%%$'\n'*}
xdotool windowfocus --sync "$wid"
sleep 0.5
xdotool key Return                      # the focus starts in the path field: a run
# Saves the protocol through the popup menu; true once the saved file holds the summary
# ("Обработка", code page 1251), that is once the run had ended when it was saved.
save() {
  rm -f "$work/out/window.txt"
  xdotool mousemove --window "$wid" 100 150 click 3   # the protocol's popup menu
  sleep 0.5
  xdotool key Down Return               # "Сохранить как ..."
  timeout 20 xdotool search --sync --onlyvisible --name '^Save' >/dev/null
  sleep 0.5
  xdotool type --delay 10 "$work/out/window.txt"
  xdotool key Return
  for _ in $(seq 100); do
    [ -s "$work/out/window.txt" ] && break
    sleep 0.1
  done
  sleep 0.5
  LC_ALL=C grep -q $'\xce\xe1\xf0\xe0\xe1\xee\xf2\xea\xe0' "$work/out/window.txt"
}
sleep 2                                 # the sample directory takes well under a second
for _ in 1 2 3 4 5; do
  save && break
  sleep 2
done
# "Выход". A click can be lost while the save dialog is still going away on a loaded machine,
# and a sanitizer build takes seconds to leave (its leak check runs at exit): the click is
# repeated every 10 s, for 40 s in all.
for _ in 1 2 3 4; do
  xdotool mousemove --window "$wid" 364 332 click 1 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 "$gui" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$gui" 2>/dev/null || break
done
if kill -0 "$gui" 2>/dev/null; then
  echo "btrcheck-gui did not end after the exit button" >&2
  kill "$gui"
  exit 1
fi
wait "$gui"
DRIVE
xvfb-run -a -s "-screen 0 1024x768x24" bash "$work/drive.sh" "$build" "$work"

status=0
LC_ALL=C.UTF-8 "$build/btrcheck" --save "$work/out/cli.txt" "$work/samples" >/dev/null || status=$?
[ "$status" -le 1 ] || { echo "btrcheck failed with $status" >&2; exit 1; }
if ! cmp "$work/out/window.txt" "$work/out/cli.txt"; then
  echo "the window's saved protocol differs from btrcheck --save" >&2
  exit 1
fi
echo "the window checked the samples and saved the command line's protocol"
