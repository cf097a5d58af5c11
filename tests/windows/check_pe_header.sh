#!/usr/bin/env bash
# Reads the PE header of a built byterange.exe with objdump and checks that the program says
# what it needs: a console program for Windows Vista (6.0) and later, its manifest as resource
# 1 of type 24, no symbols, and for the 32-bit program the large-address-aware flag.
# Usage: check_pe_header.sh OBJDUMP PROGRAM [--large-address-aware]
set -euo pipefail
if [ "$#" -lt 2 ]; then
  echo "usage: check_pe_header.sh OBJDUMP PROGRAM [--large-address-aware]" >&2
  exit 2
fi
objdump=$1
program=$2
header=$("$objdump" -p "$program")
failed=0

expect() {
  local what=$1 pattern=$2
  if ! grep -Eq -- "$pattern" <<<"$header"; then
    echo "$program: $what: no line matches '$pattern'" >&2
    failed=1
  fi
}

expect "subsystem" $'^Subsystem\t+00000003\t\\(Windows CUI\\)'
expect "oldest Windows version" $'^MajorOSystemVersion\t6$'
expect "oldest Windows version" $'^MinorOSystemVersion\t0$'
expect "subsystem version" $'^MajorSubsystemVersion\t6$'
expect "subsystem version" $'^MinorSubsystemVersion\t0$'
expect "no symbols" $'^\tsymbols stripped$'
# The manifest: a resource of type 24 (RT_MANIFEST) under ID 1, the one read at start-up.
expect "manifest resource" 'Entry: ID: 0x000018,'
expect "manifest resource" 'Entry: ID: 0x000001,'
if [ "${3:-}" = "--large-address-aware" ]; then
  expect "address space" $'^\tlarge address aware$'
fi
if grep -q 'DLL Name:' <<<"$header"; then
  unexpected=$(grep 'DLL Name:' <<<"$header" | grep -Eiv 'DLL Name: (kernel32|advapi32|msvcrt|shell32)\.dll$' || true)
  if [ -n "$unexpected" ]; then
    echo "$program: imports from a library that not every Windows has: $unexpected" >&2
    failed=1
  fi
fi
grep -q 'longPathAware' "$program" || { echo "$program: manifest without longPathAware" >&2; failed=1; }

if [ "$failed" -ne 0 ]; then
  exit 1
fi
echo "$program: console program for Windows 6.0 and later, manifest, stripped${3:+, large address aware}"
