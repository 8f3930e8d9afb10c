/* A native C caller: it sees the library only through <tavric/tavric.h>. */
#include <tavric/tavric.h>

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The records as native callers have always laid them out, written down
 * here independently of the library's headers: a field that moves, or a
 * record that grows where callers allocate it, fails to compile. Records the
 * library allocates may grow only after their last listed field. */
struct LaidOutDeviceInfo {
  char deviceId[256];
  int32_t generation, extraCode, version1, version2, version3, version4, version5, version6;
};
struct LaidOutConductanceState {
  float deviceOffset, adaptiveOffset;
  int32_t sampleCount, cachedRow, cachedSlow, rowSelector;
};
struct LaidOutPacketHandler {
  uint8_t lastBvpSequence, lastEdaSequence, lastAccSequence, batteryStarted;
  int32_t bvpSum1, bvpSum2, bvpCount, edaCount, accCount, edaBase;
  struct LaidOutDeviceInfo deviceInfo;
  void *userData;
  void (*addSampleToBvp)(void), (*addSampleToGsr)(void), (*addSampleToAcc)(void), (*addSampleToBattery)(void),
      (*addSampleToSt)(void), (*addSampleToTag)(void), (*logErrorPacketFromDevice)(void);
};
struct LaidOutDeviceManager {
  int32_t bvpSampleCount, gsrSampleCount, onWristState;
  void *greenFir, *mixFir, *baselineFir, *bvpKalman;
  double bvpTimestamp, gsrTimestamp, accTimestamp, temperatureTimestamp, batteryTimestamp;
  float smoothedTemperature, batteryLevel;
  void *realTimeHr, *beatIbiManager, *rrIbiManager;
  void *gsrHandler, *gsrFastHandler, *gsrSlowHandler, *batteryHandler, *temperatureHandler, *tagHandler,
      *accXHandler, *accYHandler, *accZHandler, *bvpHandler, *bvpRedHandler, *bvpGreenHandler, *hrHandler,
      *hrQiHandler;
  void *hrManager, *accManager, *metManager;
  struct LaidOutDeviceInfo deviceInfo;
  char baseFolder[256], runFolder[256], dataName[256];
  int32_t startSeconds;
  double startTimestamp;
  int32_t infoFileEnabled;
  struct LaidOutConductanceState gsrCalibration;
  float gsrSampleRate;
  void *userData;
  void (*metCallback)(void), (*ibiCallback)(void), (*hrCallback)(void), (*stepCallback)(void);
};
struct LaidOutIbiStruct {
  double timestamp;
  float ibi;
  int validity;
};
struct LaidOutIBICircularBuffer {
  void *entries;
  int writeIndex, windowStart, flushIndex, flaggedCount, fileEnabled;
  float flaggedSum;
  int capacity, fileMode;
  double startTime;
  char primaryPath[256], secondaryPath[256];
  int headerWritten;
};
struct LaidOutEmxArray {
  void *values;
  int32_t *shape;
  int32_t allocated, dimCount;
  bool ownsValues;
};

#define SAME_SIZE(T, L) _Static_assert(sizeof(T) == sizeof(struct L), #T " changed size")
#define AT(T, L, f) _Static_assert(offsetof(T, f) == offsetof(struct L, f), #T "." #f " moved")
/* A record the library allocates: the listed fields first, its own after. */
#define TAIL_AFTER(T, L) _Static_assert(sizeof(T) >= sizeof(struct L), #T " lost fields")

SAME_SIZE(DeviceInfo, LaidOutDeviceInfo);
AT(DeviceInfo, LaidOutDeviceInfo, generation);
AT(DeviceInfo, LaidOutDeviceInfo, version6);

SAME_SIZE(ConductanceState, LaidOutConductanceState);
AT(ConductanceState, LaidOutConductanceState, deviceOffset);
AT(ConductanceState, LaidOutConductanceState, adaptiveOffset);
AT(ConductanceState, LaidOutConductanceState, sampleCount);
AT(ConductanceState, LaidOutConductanceState, cachedRow);
AT(ConductanceState, LaidOutConductanceState, cachedSlow);
AT(ConductanceState, LaidOutConductanceState, rowSelector);

TAIL_AFTER(PacketHandler, LaidOutPacketHandler);
AT(PacketHandler, LaidOutPacketHandler, batteryStarted);
AT(PacketHandler, LaidOutPacketHandler, bvpSum1);
AT(PacketHandler, LaidOutPacketHandler, edaBase);
AT(PacketHandler, LaidOutPacketHandler, deviceInfo);
AT(PacketHandler, LaidOutPacketHandler, userData);
AT(PacketHandler, LaidOutPacketHandler, addSampleToBvp);
AT(PacketHandler, LaidOutPacketHandler, logErrorPacketFromDevice);

TAIL_AFTER(DeviceManager, LaidOutDeviceManager);
AT(DeviceManager, LaidOutDeviceManager, onWristState);
AT(DeviceManager, LaidOutDeviceManager, greenFir);
AT(DeviceManager, LaidOutDeviceManager, bvpKalman);
AT(DeviceManager, LaidOutDeviceManager, bvpTimestamp);
AT(DeviceManager, LaidOutDeviceManager, batteryTimestamp);
AT(DeviceManager, LaidOutDeviceManager, smoothedTemperature);
AT(DeviceManager, LaidOutDeviceManager, batteryLevel);
AT(DeviceManager, LaidOutDeviceManager, realTimeHr);
AT(DeviceManager, LaidOutDeviceManager, rrIbiManager);
AT(DeviceManager, LaidOutDeviceManager, gsrHandler);
AT(DeviceManager, LaidOutDeviceManager, hrQiHandler);
AT(DeviceManager, LaidOutDeviceManager, hrManager);
AT(DeviceManager, LaidOutDeviceManager, metManager);
AT(DeviceManager, LaidOutDeviceManager, deviceInfo);
AT(DeviceManager, LaidOutDeviceManager, baseFolder);
AT(DeviceManager, LaidOutDeviceManager, dataName);
AT(DeviceManager, LaidOutDeviceManager, startSeconds);
AT(DeviceManager, LaidOutDeviceManager, startTimestamp);
AT(DeviceManager, LaidOutDeviceManager, infoFileEnabled);
AT(DeviceManager, LaidOutDeviceManager, gsrCalibration);
AT(DeviceManager, LaidOutDeviceManager, gsrSampleRate);
AT(DeviceManager, LaidOutDeviceManager, userData);
AT(DeviceManager, LaidOutDeviceManager, metCallback);
AT(DeviceManager, LaidOutDeviceManager, stepCallback);

SAME_SIZE(IbiStruct, LaidOutIbiStruct);
AT(IbiStruct, LaidOutIbiStruct, ibi);
AT(IbiStruct, LaidOutIbiStruct, validity);

TAIL_AFTER(IBICircularBuffer, LaidOutIBICircularBuffer);
AT(IBICircularBuffer, LaidOutIBICircularBuffer, flaggedSum);
AT(IBICircularBuffer, LaidOutIBICircularBuffer, startTime);
AT(IBICircularBuffer, LaidOutIBICircularBuffer, secondaryPath);
AT(IBICircularBuffer, LaidOutIBICircularBuffer, headerWritten);

SAME_SIZE(emxArray_real_T, LaidOutEmxArray);
SAME_SIZE(emxArray_real32_T, LaidOutEmxArray);
SAME_SIZE(emxArray_int32_T, LaidOutEmxArray);
AT(emxArray_real_T, LaidOutEmxArray, shape);
AT(emxArray_int32_T, LaidOutEmxArray, ownsValues);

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

/* A caller's own calibration state, allocated at exactly its laid-out size
 * (so ASan sees any write past it), through a whole generation-4 run and a
 * generation-3 one, with a matrix of the caller's built and released in
 * between. */
static int convertsInACallersOwnState(void) {
  struct LaidOutConductanceState *mine = calloc(1, sizeof *mine);
  ConductanceState *state = (ConductanceState *)mine;
  DeviceInfo info;
  double *callers;
  double c;
  int i;
  if (!mine) return 0;
  memset(&info, 0, sizeof info);
  info.version2 = 3;
  mine->rowSelector = TAVRIC_CONDUCTANCE_DEFAULT_ROW_SELECTOR;
  if (getConductanceCora(state, 2000, 1000, NULL) > 1e-6) {
    fprintf(stderr, "the first generation-4 sample is not the baseline\n");
    free(mine);
    return 0;
  }
  /* 3.6057 + the step below 955 V lower: conductance rises. */
  c = getConductanceCora(state, 2000, 955, NULL);
  callers = initializeCalibratedCalibrationMatrix(1000);
  free(callers);
  if (!(c > 1.0) || getConductanceCora(state, 2000, 955, NULL) != c || mine->sampleCount != 3) {
    fprintf(stderr, "generation 4 gave %g, then %g after %d conversions\n", c,
            getConductanceCora(state, 2000, 955, NULL), mine->sampleCount);
    free(mine);
    return 0;
  }
  memset(mine, 0, sizeof *mine);
  mine->rowSelector = TAVRIC_CONDUCTANCE_DEFAULT_ROW_SELECTOR;
  for (i = 0; i < 40; ++i) c = getPositiveConductance(state, getConductanceBrio(state, 1000 + i, 32, &info));
  if (!(c >= 0.0) || mine->sampleCount != 40 || mine->rowSelector != TAVRIC_CONDUCTANCE_DEFAULT_ROW_SELECTOR) {
    fprintf(stderr, "generation 3 gave %g after %d conversions\n", c, mine->sampleCount);
    free(mine);
    return 0;
  }
  free(mine);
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
  if (!convertsInACallersOwnState()) return 1;
  puts("c client ok");
  return 0;
}
