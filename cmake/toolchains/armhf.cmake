# Cross build for 32-bit ARM Linux, hard-float (armeabi-v7a's instruction
# set; Debian's armhf baseline is ARMv7-A with VFPv3-D16, no NEON required)
# with crossbuild-essential-armhf and the :armhf -dev packages:
#   cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(TAVRIC_CROSS_TRIPLET arm-linux-gnueabihf)
set(TAVRIC_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-multiarch.cmake)
# GCC notes on every std::vector<double> iterator passed by value that its
# 32-bit ARM calling convention changed in GCC 7.1: everything here is built
# by one compiler, so the notes say nothing.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
