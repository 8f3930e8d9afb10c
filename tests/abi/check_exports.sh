#!/usr/bin/env bash
# The dynamic symbols that libtavric.so defines must be exactly the names the
# subsystems built into it promise in tavric/<subsystem>/exports.txt: nothing
# missing, nothing leaked, nothing mangled, and nothing of a subsystem the
# build left out (the bridge without a JDK).
#   check_exports.sh LIB ROOT [SUBSYSTEM...]    (no subsystem: every folder)
set -euo pipefail
lib=$1 root=$2
shift 2
built=("$@")
if [ ${#built[@]} -eq 0 ]; then
  for f in "$root"/tavric/*/exports.txt; do built+=("$(basename "$(dirname "$f")")"); done
fi
promised=$(mktemp) actual=$(mktemp) absent=$(mktemp)
trap 'rm -f "$promised" "$actual" "$absent"' EXIT
names() { [ $# -gt 0 ] || return 0; { cat "$@" | grep -E '^[A-Za-z_][A-Za-z0-9_]*$' || true; } | sort -u; }
built_lists=() absent_lists=()
for f in "$root"/tavric/*/exports.txt; do
  sub=$(basename "$(dirname "$f")")
  if printf '%s\n' "${built[@]}" | grep -qx "$sub"; then built_lists+=("$f"); else absent_lists+=("$f"); fi
done
names "${built_lists[@]}" > "$promised"
if [ ${#absent_lists[@]} -gt 0 ]; then names "${absent_lists[@]}" > "$absent"; fi
nm -D --defined-only "$lib" | awk '{print $NF}' | sed 's/@.*//' \
  | { grep -v -x -E '_init|_fini|_edata|_end|__bss_start' || true; } | sort -u > "$actual"
leaked=$(comm -12 "$absent" "$actual")
if [ -n "$leaked" ]; then
  echo "$lib exports names of a subsystem this build leaves out:" >&2
  echo "$leaked" >&2
  exit 1
fi
if ! diff -u "$promised" "$actual"; then
  echo "dynamic symbols of $lib differ from the promised exports (- promised, + exported)" >&2
  exit 1
fi
if grep -q '^_Z' "$actual"; then
  echo "mangled C++ names are exported" >&2
  exit 1
fi
echo "$(wc -l < "$actual") exported symbols match the promised list"
