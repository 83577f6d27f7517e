#!/usr/bin/env bash
# Pictures of the window for the README: starts the window under Xvfb on the X11 platform,
# checks the project's own sample directory and saves into docs/ the window during the run
# (running.png) and after it (window.png), its error page (errors.png) and the options dialog
# (options.png).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

build=${BTRCHECK_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j"$(nproc)" --target btrcheck-gui-screenshots btrcheck-make-samples

samples=$build/sample-data
rm -rf "$samples"
mkdir -p "$samples"
"$build"/btrcheck-make-samples "$samples"
LC_ALL=C.UTF-8 QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1024x768x24" \
  "$build"/btrcheck-gui-screenshots "$samples" docs
