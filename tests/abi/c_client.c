/* A native C caller: it sees the library only through <tavric/tavric.h>. */
#include <tavric/tavric.h>

#include <stdio.h>
#include <string.h>

int main(void) {
  DeviceInfo info;
  memset(&info, 0, sizeof info);
  info.generation = 4;
  if (sizeof info != 256 + 8 * sizeof(int32_t)) {
    fprintf(stderr, "DeviceInfo has an unexpected size %zu\n", sizeof info);
    return 1;
  }
  puts("c client ok");
  return 0;
}
