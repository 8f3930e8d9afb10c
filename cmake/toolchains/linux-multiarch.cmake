# Shared part of the Debian multiarch cross builds (aarch64.cmake, armhf.cmake
# set TAVRIC_CROSS_TRIPLET and CMAKE_SYSTEM_PROCESSOR, then include this).
# The target's libraries are the :arm64/:armhf packages installed beside the
# host's, so the sysroot is / and CMake is told the multiarch directory to
# search instead of the host's; the qemu-user emulator lets CTest and
# scripts/cross-test run the test programs on this machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${TAVRIC_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TAVRIC_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TAVRIC_CROSS_TRIPLET})

# Programs (java, python, the host's tools) come from the host; libraries
# and packages only from the target's multiarch folders, so that a host
# library of the same name is never linked into an ARM binary.
set(CMAKE_FIND_ROOT_PATH /usr/${TAVRIC_CROSS_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_IGNORE_PREFIX_PATH /usr/lib/x86_64-linux-gnu)
set(CMAKE_SYSTEM_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)

set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${TAVRIC_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)

set(CMAKE_CROSSCOMPILING_EMULATOR ${TAVRIC_QEMU} -L /usr/${TAVRIC_CROSS_TRIPLET})

# The Python package is an extension of the host's interpreter, which cannot
# load an ARM module; pybind11's config would otherwise insist on the
# target's Python development files.
set(CMAKE_DISABLE_FIND_PACKAGE_pybind11 ON)
