#!/usr/bin/env bash
# Runs a Windows program under Wine, headless and without questions: a Wine prefix of our own
# (made once, in the temporary folder unless WINEPREFIX names one), no display, no debug
# output, no offers to install Mono or Gecko. ctest runs the cross-built tests through it
# (CMAKE_CROSSCOMPILING_EMULATOR). Usage: wine-run.sh PROGRAM.exe [ARGUMENTS...]
set -euo pipefail
export WINEPREFIX=${WINEPREFIX:-${TMPDIR:-/tmp}/btrcheck-wine-$(id -u)}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
# Wine takes the user's locale (the regional formats of the protocol) from the environment of
# the process that starts its server, and every program of the prefix shares it while the
# server runs: all of them run under one locale, the Russian of the system's users, so that
# the tests and the comparison with the Linux protocols see one set of formats.
if locale -a 2>/dev/null | grep -qix 'ru_RU\.utf-\?8'; then
  export LC_ALL=${BTRCHECK_WINE_LOCALE:-ru_RU.UTF-8}
fi
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  # One wineboot at a time: ctest starts many tests at once on a fresh prefix.
  (
    flock 9
    [ -f "$WINEPREFIX/system.reg" ] || wineboot --init >/dev/null 2>&1
    wineserver --wait 2>/dev/null || true
  ) 9>"$WINEPREFIX.lock"
fi
exec wine "$@"
