/*
 * Joins the real-time clock's whole seconds and nanoseconds into one number, ending the process
 * when the clock cannot be read.
 */
#include "tavric/device/real_time_clock.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

long double timeIntervalSince1970(void) {
  struct timespec now {};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
    std::perror("frealtime (clock_gettime)");
    std::exit(1);
  }
  return static_cast<long double>(now.tv_sec) + static_cast<long double>(now.tv_nsec) * 1e-9L;
}
