#include "tavric/bridge/streaming_run_internal.h"

#include <cstdlib>
#include <cstring>

#include "tavric/bridge/bridge_state_internal.h"
#include "tavric/bridge/host_string_internal.h"
#include "tavric/bridge/jni_entry_points_internal.h"
#include "tavric/bridge/upcalls_internal.h"
#include "tavric/cardiac/ibi_manager.h"
#include "tavric/device/device_manager.h"
#include "tavric/device/recording_setup.h"
#include "tavric/packets/packet_handler.h"
#include "tavric/recording/packet_saver.h"

namespace tavric::bridge {

namespace {

// Characters 2i and 2i+1 of the ID read by strtol in base 16; a pair cut
// short by the end of the text reads only what is there.
uint8_t hexPair(const char *id, size_t idLength, int pair) {
  const size_t first = static_cast<size_t>(2 * pair);
  if (first >= idLength) return 0;
  char text[3] = {id[first], first + 1 < idLength ? id[first + 1] : '\0', '\0'};
  return static_cast<uint8_t>(std::strtol(text, nullptr, 16) & 0xFF);
}

// A host asks for the motion-robust analytics by declaring one of their upcalls.
bool hostWantsRobustAnalytics() {
  for (int m = kFirstRobustMethod; m < kRobustMethodEnd; ++m) {
    if (gBridge.optionalMethods[m] != nullptr) return true;
  }
  return false;
}

// After the recording set-up, which would restart them: the acceleration
// comes at half the host's rate, as everywhere on the device path.
void setUpRobustAnalytics(DeviceManager *dm) {
  if (!hostWantsRobustAnalytics()) {
    DeviceManager_disableRobustAnalytics(dm);
    return;
  }
  RobustAnalyticsCallbacks callbacks = {};
  callbacks.heartRate = cDelegate_didReceiveRobustHeartRate;
  callbacks.interval = cDelegate_didReceiveRobustIbi;
  callbacks.steps = cDelegate_didReceiveRobustSteps;
  callbacks.respiration = cDelegate_didReceiveRespiration;
  const double rate = gBridge.sampleRate;
  if (DeviceManager_enableRobustAnalytics(dm, rate, rate / 2.0, &callbacks) != 0) {
    reportOnce(kRobustUnavailable,
               "afterStreamingStarts: the motion-robust analytics the host asked for are off in this run (sample "
               "rate %g, or out of memory)",
               rate);
  }
}

// A host asks for the skin conductance analytics by declaring their
// response upcall; they run at the device's EDA rate.
void setUpEdaAnalytics(DeviceManager *dm) {
  if (gBridge.optionalMethods[kDidReceiveSkinConductanceResponse] == nullptr) {
    DeviceManager_disableEdaAnalytics(dm);
    return;
  }
  EdaCallbacks callbacks = {};
  callbacks.response = cDelegate_didReceiveSkinConductanceResponse;
  if (DeviceManager_enableEdaAnalytics(dm, 0, nullptr, &callbacks) != 0) {
    reportOnce(kEdaUnavailable,
               "afterStreamingStarts: the skin conductance analytics the host asked for are off in this run (EDA "
               "rate %g, or out of memory)",
               static_cast<double>(dm->gsrSampleRate));
  }
}

}  // namespace

void buildRunHeader(const DeviceInfo &info, uint8_t (&record)[TAVRIC_PACKET_RECORD_SIZE]) {
  std::memset(record, 0, sizeof record);
  record[0] = 0x34;
  const size_t idLength = strnlen(info.deviceId, sizeof info.deviceId);
  for (int pair = 0; pair < 3; ++pair) record[5 + pair] = hexPair(info.deviceId, idLength, pair);
  record[13] = static_cast<uint8_t>(info.generation & 0xFF);
  record[14] = static_cast<uint8_t>(info.version2 & 0xFF);
  record[15] = static_cast<uint8_t>(info.version3 & 0xFF);
  record[16] = static_cast<uint8_t>(info.version4 & 0xFF);
  record[17] = static_cast<uint8_t>(info.version5 & 0xFF);
  record[18] = static_cast<uint8_t>(info.version6 & 0xFF);
  record[19] = static_cast<uint8_t>((info.version6 >> 8) & 0xFF);
  record[20] = 7;
}

namespace {

void putLittleEndian(uint8_t *at, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>((value >> (8 * i)) & 0xFF);
}

}  // namespace

bool versionsFitRunHeader(const DeviceInfo &info) {
  const int32_t bytes[] = {info.version2, info.version3, info.version4, info.version5};
  bool fits = info.version6 >= 0 && info.version6 <= 0xFFFF;
  for (int32_t v : bytes) fits = fits && v >= 0 && v <= 0xFF;
  return fits;
}

bool buildRunHeaderExtension(const DeviceInfo &info, uint8_t (&record)[TAVRIC_PACKET_RECORD_SIZE]) {
  if (versionsFitRunHeader(info)) return false;
  std::memset(record, 0, sizeof record);
  record[0] = 0x35;
  putLittleEndian(record + 1, static_cast<uint32_t>(info.version2), 4);
  putLittleEndian(record + 5, static_cast<uint32_t>(info.version3), 4);
  putLittleEndian(record + 9, static_cast<uint32_t>(info.version5), 4);
  putLittleEndian(record + 13, static_cast<uint32_t>(info.version6), 4);
  putLittleEndian(record + 17, static_cast<uint32_t>(info.version4), 3);
  record[20] = 7;
  return true;
}

}  // namespace tavric::bridge

using namespace tavric::bridge;

extern "C" {

JNIEXPORT void JNICALL Java_com_quelton_tavrilo_TavriloCWrapper_beforeStreamingStarts(JNIEnv *env, jobject,
                                                                                      jstring baseFolder) {
  const EntryGuard guard(gEntryLock);
  if (calledFromUpcall("beforeStreamingStarts")) return;
  if (gBridge.packetHandler == nullptr) {
    reportOnce(kBeforeStreamingNoInit, "beforeStreamingStarts ignored: init has not been called");
    return;
  }
  HostString base(env, baseFolder);
  if (base.get() == nullptr) {
    reportOnce(kNullArgument, "%s ignored: a null argument from the host", "beforeStreamingStarts");
    return;
  }
  // The new device manager has no recording set-up until afterStreamingStarts.
  gBridge.runReady = false;
  gBridge.logClosed = false;
  DeviceManager_init(&gBridge.deviceManager, base.get());
  DeviceManager *dm = gBridge.deviceManager;
  if (dm == nullptr) {
    reportOnce(kOutOfMemory, "%s: out of memory, no streaming run", "beforeStreamingStarts");
    return;
  }
  dm->ibiCallback = cDelegate_didReceiveIBI;
  dm->metCallback = cDelegate_didReceiveMET;
  dm->stepCallback = cDelegate_didReceiveStep;
  dm->hrCallback = cDelegate_didReceiveHeartRate;
  if (dm->beatIbiManager != nullptr) dm->beatIbiManager->onHrv = cDelegate_didReceiveStressData;

  DeviceManager_setDeviceData(dm, &gBridge.deviceInfo);
  PacketHandler_setDeviceInfo(gBridge.packetHandler, &gBridge.deviceInfo);
}

JNIEXPORT void JNICALL Java_com_quelton_tavrilo_TavriloCWrapper_afterStreamingStarts(JNIEnv *env, jobject,
                                                                                     jstring runFolder,
                                                                                     jstring logFolder,
                                                                                     jstring runName,
                                                                                     jdouble startTime) {
  const EntryGuard guard(gEntryLock);
  if (calledFromUpcall("afterStreamingStarts")) return;
  DeviceManager *dm = gBridge.deviceManager;
  if (dm == nullptr) {
    reportOnce(kAfterStreamingNoRun, "afterStreamingStarts ignored: beforeStreamingStarts has not been called");
    return;
  }
  HostString run(env, runFolder);
  HostString log(env, logFolder);
  HostString name(env, runName);
  if (run.get() == nullptr || log.get() == nullptr || name.get() == nullptr) {
    reportOnce(kNullArgument, "%s ignored: a null argument from the host", "afterStreamingStarts");
    return;
  }
  dm->startTimestamp = startTime;
  // The description the run decodes with (set by beforeStreamingStarts), not
  // one the host set since: the log must decode offline as the run does live.
  const DeviceInfo &info = dm->deviceInfo;
  DeviceManager_initSignalHandlers(dm, run.get(), "AlbaData", &info);
  setUpRobustAnalytics(dm);
  setUpEdaAnalytics(dm);
  PacketSaver_init(&gBridge.packetSaver, log.get(), info.deviceId, name.get());
  uint8_t header[TAVRIC_PACKET_RECORD_SIZE];
  buildRunHeader(info, header);
  PacketSaver_addPacket(gBridge.packetSaver, header);
  if (buildRunHeaderExtension(info, header)) PacketSaver_addPacket(gBridge.packetSaver, header);
  gBridge.runReady = true;
  gBridge.logClosed = false;
}

JNIEXPORT void JNICALL Java_com_quelton_tavrilo_TavriloCWrapper_closeFiles(JNIEnv *, jobject) {
  const EntryGuard guard(gEntryLock);
  if (calledFromUpcall("closeFiles")) return;
  if (gBridge.deviceManager == nullptr) return;
  // The robust analytics hold the last intervals for correction, and the
  // skin conductance ones their last responses, until told the stream has
  // ended.
  DeviceManager_finishRobustAnalytics(gBridge.deviceManager);
  DeviceManager_finishEdaAnalytics(gBridge.deviceManager);
  DeviceManager_closeFiles(gBridge.deviceManager);
  // The partly filled block would otherwise wait for the next run, and be
  // lost if the app ended first.
  if (gBridge.packetSaver != nullptr) {
    PacketSaver_flushAndCloseFile(gBridge.packetSaver);
    gBridge.logClosed = true;
  }
}

}  // extern "C"
