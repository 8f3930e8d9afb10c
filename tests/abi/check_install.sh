#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds the C client against it
# twice, the two ways a native caller finds the library: pkg-config and
# CMake's find_package. Both programs must run against the installed copy.
set -euo pipefail
build=$1 root=$2 cc=${3:-cc}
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
