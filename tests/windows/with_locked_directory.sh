#!/usr/bin/env bash
# Runs a command with BTRCHECK_LOCKED_DIRECTORY naming an empty directory in which no file can
# be made, not even by root: one with the immutable attribute (chattr +i). Where chattr or the
# file system cannot set it, the variable stays unset and the cases that need it skip.
# Usage: with_locked_directory.sh COMMAND [ARGUMENTS...]
set -u
dir=$(mktemp -d "${TMPDIR:-/tmp}/btrcheck-locked-XXXXXX")
if chattr +i "$dir" 2>/dev/null; then
  export BTRCHECK_LOCKED_DIRECTORY=$dir
else
  echo "with_locked_directory: chattr +i failed here: the locked-directory cases skip" >&2
fi
status=0
"$@" || status=$?
chattr -i "$dir" 2>/dev/null
rm -rf "$dir"
exit "$status"
