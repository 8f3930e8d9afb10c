#include "tavric/platform/system_log_internal.h"

#include <cstdarg>
#include <cstdio>

#ifdef __ANDROID__
#include <android/log.h>
#endif

extern "C" void tavric_system_log(const char *format, ...) {
  va_list args;
  va_start(args, format);
#ifdef __ANDROID__
  __android_log_vprint(ANDROID_LOG_ERROR, "TAVR_C", format, args);
#else
  // Same line as the Android log would show, so host-side tests can read it.
  std::fputs("TAVR_C: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  std::fflush(stderr);
#endif
  va_end(args);
}
