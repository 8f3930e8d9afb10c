#!/usr/bin/env bash
# Runs JUnit test classes in one JVM under -Xcheck:jni with the library at an
# absolute path. Fails on a failed test, on any JNI warning, and when a line
# given with --once does not appear exactly once in the output (the library
# reports each host mistake only once).
# usage: run_jvm_tests.sh JAVA CLASSPATH LIBRARY [--once REGEX]... -- CLASS...
set -uo pipefail
java=$1 classpath=$2 library=$3
shift 3
once=()
while [[ $# -gt 0 && $1 != -- ]]; do
  [[ $1 == --once ]] || { echo "unknown option $1" >&2; exit 2; }
  once+=("$2")
  shift 2
done
shift
output=$(mktemp)
trap 'rm -f "$output"' EXIT
"$java" -Xcheck:jni -Dtavric.library="$library" -cp "$classpath" org.junit.runner.JUnitCore "$@" >"$output" 2>&1
status=$?
cat "$output"
failed=0
if [[ $status -ne 0 ]]; then
  echo "JUnit exited with status $status" >&2
  failed=1
fi
if grep -q -E 'WARNING in native method|FATAL ERROR in native method' "$output"; then
  echo "-Xcheck:jni reported a problem" >&2
  failed=1
fi
for pattern in "${once[@]}"; do
  count=$(grep -c -E -- "$pattern" "$output")
  if [[ $count -ne 1 ]]; then
    echo "expected one line matching '$pattern', found $count" >&2
    failed=1
  fi
done
exit $failed
