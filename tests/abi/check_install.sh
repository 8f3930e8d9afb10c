#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds the C client against it
# twice, the two ways a native caller finds the library: pkg-config and
# CMake's find_package. Both programs must run against the installed copy.
# Then every installed tool runs from the prefix, with no LD_LIBRARY_PATH
# (the programs find the library through their $ORIGIN-relative RUNPATH):
# --version, --help, usage errors and a small simulate-decode-report-batch,
# the command-line test of tests/tools on the installed copies.
set -euo pipefail
build=$1 root=$2 cc=${3:-cc} version=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
libdir=$(dirname "$(find "$work/prefix" -name libtavric.so -print -quit)")

export PKG_CONFIG_PATH=$(dirname "$(find "$work/prefix" -name tavric.pc -print -quit)")
# shellcheck disable=SC2046
"$cc" -std=c11 -o "$work/client_pc" "$root/tests/abi/c_client.c" $(pkg-config --cflags --libs tavric)
LD_LIBRARY_PATH=$libdir "$work/client_pc"

mkdir -p "$work/project"
cp "$root/tests/abi/c_client.c" "$work/project/"
cat > "$work/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(tavric_client C)
find_package(tavric REQUIRED)
add_executable(client c_client.c)
target_link_libraries(client PRIVATE tavric::tavric)
CMAKE
cmake -S "$work/project" -B "$work/project/build" -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$work/project/build" >/dev/null
LD_LIBRARY_PATH=$libdir "$work/project/build/client"
echo "installed package works through pkg-config and find_package"

bin=$work/prefix/bin
for program in tavric-decode tavric-simulate; do
  runpath=$(readelf -d "$bin/$program" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  case $runpath in
    '$ORIGIN/'*) ;;
    *) echo "$program: RUNPATH '$runpath' is not relative to \$ORIGIN" >&2; exit 1 ;;
  esac
done
# Moved elsewhere, the tree still works: nothing points back at the build or the prefix.
mv "$work/prefix" "$work/moved"
bin=$work/moved/bin
for script in tavric-report decode-batch slurm-decode; do
  [ -x "$bin/$script" ] || { echo "$script is not installed" >&2; exit 1; }
done
# The decoder found beside decode-batch, not one of the build tree or PATH.
env -u LD_LIBRARY_PATH PATH=/usr/bin:/bin \
  TAVRIC_SIMULATE="$bin/tavric-simulate" TAVRIC_DECODE="$bin/tavric-decode" TAVRIC_REPORT="$bin/tavric-report" \
  TAVRIC_BATCH="$bin/decode-batch" TAVRIC_SLURM_DECODE="$bin/slurm-decode" TAVRIC_VERSION="$version" \
  TAVRIC_SCRATCH="$work/scratch" /usr/bin/python3 "$root/tests/tools/cli_test.py"
echo "installed tools run from the prefix"
