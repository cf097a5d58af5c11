#!/bin/sh
# Unix symbolic links as destinations of the Windows program under Wine, made on the Linux
# side since Wine makes no links of its own: the file a link leads to is written, through a
# relative and an absolute link, by copy and by patch, and the link stays a link.
# Usage: wine_links_test.sh RUNNER WINE PROGRAM (RUNNER is cmake/run-under-wine).
set -eu
runner=$1 wine=$2 program=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
run() {
  "$runner" "$wine" "$program" "$@" >/dev/null 2>&1
}

for kind in relative absolute; do
  rm -f ./*
  printf 'NEW' >new.bin
  printf 'old contents' >target.bin
  if [ "$kind" = relative ]; then ln -s target.bin link.bin; else ln -s "$scratch/target.bin" link.bin; fi
  run copy new.bin 0-2 link.bin || fail "$kind link: copy exited $?"
  [ -L link.bin ] || fail "$kind link: copy made the link a plain file"
  [ "$(cat target.bin)" = NEW ] || fail "$kind link: copy left '$(cat target.bin)' in the target"
  printf 'old contents' >target.bin
  run patch new.bin 0-2 link.bin 4 || fail "$kind link: patch exited $?"
  [ -L link.bin ] || fail "$kind link: patch made the link a plain file"
  [ "$(cat target.bin)" = "old NEWtents" ] ||
    fail "$kind link: patch left '$(cat target.bin)' in the target"
  [ "$(ls -A | tr '\n' ' ')" = "link.bin new.bin target.bin " ] ||
    fail "$kind link: the folder holds $(ls -A | tr '\n' ' ')"
done
[ "$failures" -eq 0 ] && echo "links followed and kept"
exit "$failures"
