#!/bin/sh
# Files made on the Linux side for the Windows program under Wine, which cannot make them
# itself: Unix symbolic links as destinations (the file a link leads to is written, through a
# relative and an absolute link, by copy and by patch, and the link stays a link; a link that
# leads nowhere is not replaced), and a sparse file that a small patch leaves sparse.
# Usage: wine_files_test.sh RUNNER WINE PROGRAM (RUNNER is cmake/run-under-wine).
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

# A link that leads nowhere stays such a link: the copy fails (Wine cannot make its target
# through it) instead of putting a plain file in its place, and says what is wrong.
rm -f ./*
printf 'NEW' >new.bin
ln -s missing.bin dangling.bin
status=0
said=$("$runner" "$wine" "$program" copy new.bin 0-2 dangling.bin 2>/dev/null) || status=$?
[ "$status" -eq 1 ] || fail "dangling link: copy exited $status, expected 1"
case $said in
*"dangling.bin: a symbolic link to a file that does not exist; nothing was written"*) ;;
*) fail "dangling link: the report does not say what is wrong: $said" ;;
esac
[ -L dangling.bin ] || fail "dangling link: replaced by a plain file"
[ "$(ls -A | tr '\n' ' ')" = "dangling.bin new.bin " ] ||
  fail "dangling link: the folder holds $(ls -A | tr '\n' ' ')"

# A sparse file of 2 GiB with 4 KiB written: a one-byte patch in its middle is written where
# it is, so the file keeps its holes.
rm -f ./*
printf 'X' >x.bin
truncate -s 2G sparse.bin
printf 'tail' | dd of=sparse.bin bs=1 seek=$((2147483648 - 4)) conv=notrunc status=none
run patch x.bin 0-0 sparse.bin 1073741824 || fail "sparse file: patch exited $?"
[ "$(dd if=sparse.bin bs=1 skip=1073741824 count=1 status=none)" = X ] ||
  fail "sparse file: the patched byte is missing"
[ "$(stat -c %s sparse.bin)" = 2147483648 ] || fail "sparse file: size $(stat -c %s sparse.bin)"
allocated=$(du -k sparse.bin | cut -f1)
[ "$allocated" -lt 1024 ] || fail "sparse file: $allocated KiB allocated after the patch"

[ "$failures" -eq 0 ] && echo "links followed and kept, sparse file kept sparse"
exit "$failures"
