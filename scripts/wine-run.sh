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
# Wine's server and the system services of the prefix (services.exe and the programs it
# starts) keep open, for their own messages, the standard error of the program whose start
# began the session, until the session ends. ctest waits for the end of a test's output, so
# the test that began the session seemed to hang until every other program of the prefix had
# ended: with several runs in one prefix, for as long as any of them ran. The session is
# begun here instead, from streams of no caller's, and outlives its last program by 30 s.
(
  flock 9
  # Nor the lock: a server holding it would hold every later start until it ended.
  if wineserver -p30 </dev/null >/dev/null 2>&1 9>&-; then
    wine cmd.exe /c exit </dev/null >/dev/null 2>&1 9>&- || true
  fi
) 9>"$WINEPREFIX.lock"
exec wine "$@"
