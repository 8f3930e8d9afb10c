#!/usr/bin/env bash
# The dynamic symbols that libtavric.so defines must be exactly the names the
# subsystems promise in tavric/*/exports.txt: nothing missing, nothing leaked,
# nothing mangled.
set -euo pipefail
lib=$1 root=$2
promised=$(mktemp) actual=$(mktemp)
trap 'rm -f "$promised" "$actual"' EXIT
{ cat "$root"/tavric/*/exports.txt | grep -E '^[A-Za-z_][A-Za-z0-9_]*$' || true; } | sort -u > "$promised"
nm -D --defined-only "$lib" | awk '{print $NF}' | sed 's/@.*//' \
  | { grep -v -x -E '_init|_fini|_edata|_end|__bss_start' || true; } | sort -u > "$actual"
if ! diff -u "$promised" "$actual"; then
  echo "dynamic symbols of $lib differ from the promised exports (- promised, + exported)" >&2
  exit 1
fi
if grep -q '^_Z' "$actual"; then
  echo "mangled C++ names are exported" >&2
  exit 1
fi
echo "$(wc -l < "$actual") exported symbols match the promised list"
