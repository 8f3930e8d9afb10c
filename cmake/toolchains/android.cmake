# Android through the NDK's own toolchain file, with this project's defaults:
# 64-bit ARM, API level 24 (Android 7.0), the C++ runtime linked statically
# into libtavric.so, and 16 KB-page-compatible segments.
#   cmake -S . -B build-android-arm64-v8a -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/android.cmake \
#     -DANDROID_NDK=$ANDROID_NDK_HOME -DANDROID_ABI=arm64-v8a \
#     -Dkissfft_DIR=<KISS FFT built for that ABI>/lib/cmake/kissfft
# Any of ANDROID_ABI, ANDROID_PLATFORM, ANDROID_STL given on the command line
# wins. Equivalent to passing the NDK's file directly
# (-DCMAKE_TOOLCHAIN_FILE=$NDK/build/cmake/android.toolchain.cmake) with the
# same variables; docs/android.md has the whole recipe.
if(NOT ANDROID_NDK)
  if(DEFINED ENV{ANDROID_NDK_HOME})
    set(ANDROID_NDK $ENV{ANDROID_NDK_HOME})
  elseif(DEFINED ENV{ANDROID_NDK_ROOT})
    set(ANDROID_NDK $ENV{ANDROID_NDK_ROOT})
  endif()
endif()
if(NOT ANDROID_NDK OR NOT EXISTS ${ANDROID_NDK}/build/cmake/android.toolchain.cmake)
  message(FATAL_ERROR "Set ANDROID_NDK (or ANDROID_NDK_HOME) to an NDK, r27 or later")
endif()
if(NOT ANDROID_ABI)
  set(ANDROID_ABI arm64-v8a)
endif()
if(NOT ANDROID_PLATFORM)
  set(ANDROID_PLATFORM android-24)
endif()
if(NOT ANDROID_STL)
  set(ANDROID_STL c++_static)
endif()
# NDK r27 aligns for 16 KB pages with this; r28 does by default. The project
# adds -Wl,-z,max-page-size=16384 to the library itself as well.
set(ANDROID_SUPPORT_FLEXIBLE_PAGE_SIZES ON)
# Re-run for try_compile projects, which see only these variables.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ANDROID_NDK ANDROID_ABI ANDROID_PLATFORM ANDROID_STL)
include(${ANDROID_NDK}/build/cmake/android.toolchain.cmake)
