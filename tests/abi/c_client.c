/* A native C caller: it sees the library only through <tavric/tavric.h>. */
#include <tavric/tavric.h>

#include <stdio.h>
#include <string.h>

struct BvpSeen {
  int count;
  int first;
  int second;
};

static void onBvp(void *userData, int first, int second) {
  struct BvpSeen *seen = (struct BvpSeen *)userData;
  seen->count++;
  seen->first = first;
  seen->second = second;
}

/* A generation-4 BVP packet: first delta pair (d0, d1) = (1, -1), the rest
 * zero, sequence number 1; every sample is (sum of odd, sum of even) = (-1, 1). */
static int decodesABvpPacket(void) {
  static const uint8_t payload[TAVRIC_PACKET_PAYLOAD_SIZE] = {0x03, 0xFC, 0, 0, 0, 0, 0, 0, 0, 0,
                                                              0,    0,    0, 0, 0, 0, 0, 0, 0, 0x01};
  struct BvpSeen seen = {0, 0, 0};
  PacketHandler *handler = NULL;
  DeviceInfo info;
  memset(&info, 0, sizeof info);
  info.generation = 4;
  PacketHandler_init(&handler);
  if (!handler) return 0;
  PacketHandler_setDeviceInfo(handler, &info);
  handler->userData = &seen;
  handler->addSampleToBvp = onBvp;
  PacketHandler_handlePacket(handler, payload, 0);
  PacketHandler_dealloc(handler);
  if (seen.count != 11 || seen.first != -1 || seen.second != 1) {
    fprintf(stderr, "BVP packet gave %d samples, last (%d, %d)\n", seen.count, seen.first, seen.second);
    return 0;
  }
  return 1;
}

static int messages;
static void onMessage(void *userData, int level, const char *tag, const char *message) {
  (void)userData;
  if (level == TAVRIC_LOG_ERROR && strcmp(tag, "c client") == 0 && strcmp(message, "message 7") == 0) ++messages;
}

/* The version the client was compiled against is the library's, and a C
 * function can take the library's messages. */
static int versionAndLogSink(void) {
  if (strcmp(tavric_version(), TAVRIC_VERSION_STRING) != 0) {
    fprintf(stderr, "library %s, headers %s\n", tavric_version(), TAVRIC_VERSION_STRING);
    return 0;
  }
  tavric_setLogHandler(onMessage, NULL);
  tavric_log(TAVRIC_LOG_ERROR, "c client", "message %d\n", 7);
  tavric_log(TAVRIC_LOG_DEBUG, "c client", "message %d", 7); /* below the default level */
  tavric_setLogHandler(NULL, NULL);
  if (messages != 1) {
    fprintf(stderr, "the log handler got %d messages\n", messages);
    return 0;
  }
  return 1;
}

int main(void) {
  DeviceInfo info;
  memset(&info, 0, sizeof info);
  info.generation = 4;
  if (sizeof info != 256 + 8 * sizeof(int32_t)) {
    fprintf(stderr, "DeviceInfo has an unexpected size %zu\n", sizeof info);
    return 1;
  }
  if (!decodesABvpPacket()) return 1;
  if (!versionAndLogSink()) return 1;
  puts("c client ok");
  return 0;
}
