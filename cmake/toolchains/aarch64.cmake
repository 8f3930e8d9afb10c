# Cross build for 64-bit ARM Linux (arm64-v8a's instruction set) with Debian's
# crossbuild-essential-arm64 and the :arm64 -dev packages:
#   cmake -S . -B build-aarch64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TAVRIC_CROSS_TRIPLET aarch64-linux-gnu)
set(TAVRIC_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-multiarch.cmake)
