/* A complete consumer of a wristband recording through the C API: a text
 * file of generation-4 notification payloads (one per line: the
 * characteristic index, then the 20 payload bytes in hex; '#' starts a
 * comment) through one device session, which decodes, converts, runs the
 * analytics and writes the recording's files into a folder; every sample and
 * result comes back through the callbacks.
 *
 *   packet_demo [packets.txt [output-folder]]   (defaults: the bundled
 *   demo_packets.txt, ./packet_demo_decoded)
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <tavric/tavric.h>

#ifndef PACKET_DEMO_DEFAULT_FILE
#define PACKET_DEMO_DEFAULT_FILE "demo_packets.txt"
#endif

static void on_bvp(void *u, double t, float bvp, int red, int green) {
  (void)u;
  printf("%.4f  BVP %9.3f  (red %6d, green %6d)\n", t, bvp, red, green);
}
static void on_eda(void *u, double t, float g, int fast, int slow) {
  (void)u;
  printf("%.4f  EDA %9.5f uS  (fast %5d, slow %5d)\n", t, g, fast, slow);
}
static void on_acc(void *u, double t, int x, int y, int z) {
  (void)u;
  printf("%.4f  acceleration %4d %4d %4d\n", t, x, y, z);
}
static void on_temperature(void *u, double t, float celsius, int raw) {
  (void)u;
  printf("%.4f  temperature %.2f C  (raw %d)\n", t, celsius, raw);
}
static void on_battery(void *u, double t, float level, int raw) {
  (void)u;
  printf("%.4f  battery %.2f  (raw %d)\n", t, level, raw);
}
static void on_wrist(void *u, double t, int on) {
  (void)u;
  printf("%.4f  %s the wrist\n", t, on ? "on" : "off");
}
static void on_heart_rate(void *u, double t, float bpm, int quality) {
  (void)u;
  printf("%.4f  heart rate %.1f bpm  (quality %d)\n", t, bpm, quality);
}

/* One line of the packet file: 1 and the packet, 0 for a blank or comment line, -1 for a bad one. */
static int parse(char *line, int *index, uint8_t payload[TAVRIC_PACKET_PAYLOAD_SIZE]) {
  char *hash = strchr(line, '#');
  if (hash != NULL) *hash = '\0';
  char *p = line;
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
  if (*p == '\0') return 0;
  char *end = NULL;
  *index = (int)strtol(p, &end, 10);
  if (end == p) return -1;
  for (int i = 0; i < TAVRIC_PACKET_PAYLOAD_SIZE; ++i) {
    p = end;
    const long byte = strtol(p, &end, 16);
    if (end == p || byte < 0 || byte > 255) return -1;
    payload[i] = (uint8_t)byte;
  }
  return 1;
}

int main(int argc, char **argv) {
  const char *path = argc > 1 ? argv[1] : PACKET_DEMO_DEFAULT_FILE;
  const char *output = argc > 2 ? argv[2] : "packet_demo_decoded";
  FILE *file = fopen(path, "r");
  if (file == NULL) {
    fprintf(stderr, "packet_demo: unable to open %s\n", path);
    return 1;
  }
  mkdir(output, 0755);

  /* The consumer: a device description, the callbacks, one session. */
  DeviceInfo info = {0};
  strcpy(info.deviceId, "DEMO01");
  info.generation = 4;
  DeviceSessionCallbacks callbacks = {0};
  callbacks.bvp = on_bvp;
  callbacks.eda = on_eda;
  callbacks.acc = on_acc;
  callbacks.temperature = on_temperature;
  callbacks.battery = on_battery;
  callbacks.onWrist = on_wrist;
  callbacks.heartRate = on_heart_rate;
  DeviceSession *session = NULL;
  DeviceSession_init(&session, &info, 64.0, &callbacks);
  if (DeviceSession_setUpOffline(session, output, 1700000000.0) != TAVRIC_SESSION_OK) return 1;

  char line[512];
  int number = 0, bad = 0;
  while (fgets(line, sizeof line, file) != NULL) {
    int index = 0;
    uint8_t payload[TAVRIC_PACKET_PAYLOAD_SIZE];
    ++number;
    const int parsed = parse(line, &index, payload);
    const int result = parsed == 1 ? DeviceSession_handle(session, payload, sizeof payload, index) : 0;
    if (parsed < 0 || result != TAVRIC_SESSION_OK) {
      fprintf(stderr, "%s:%d: %s\n", path, number, parsed < 0 ? "not an index and 20 hex bytes" : "not decoded");
      ++bad;
    }
  }
  fclose(file);
  DeviceSession_finish(session);

  const DeviceSessionCounters c = DeviceSession_counters(session);
  printf("\n%lld BVP, %lld EDA, %lld acceleration packets; lost %lld, %lld, %lld; files in %s\n",
         (long long)c.packets[0], (long long)c.packets[1], (long long)c.packets[2], (long long)c.lost[0],
         (long long)c.lost[1], (long long)c.lost[2], output);
  DeviceSession_dealloc(session);
  return bad == 0 ? 0 : 1;
}
