#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "tavric/bridge/bridge_state_internal.h"
#include "tavric/bridge/host_string_internal.h"
#include "tavric/bridge/jni_entry_points_internal.h"
#include "tavric/bridge/streaming_run_internal.h"
#include "tavric/bridge/upcalls_internal.h"
#include "tavric/device/device_manager.h"
#include "tavric/packets/packet_handler.h"
#include "tavric/platform/log.h"
#include "tavric/platform/system_log_internal.h"
#include "tavric/platform/text.h"
#include "tavric/recording/packet_saver.h"

namespace tavric::bridge {

BridgeState gBridge;
std::recursive_mutex gEntryLock;

void reportOnce(Misuse kind, const char *format, ...) {
  const uint32_t bit = 1u << kind;
  if ((gBridge.reported & bit) != 0) return;
  gBridge.reported |= bit;
  char line[512];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // A message cut at the buffer's end still says what went wrong.
  if (length < 0) return;
  tavric_log(TAVRIC_LOG_WARNING, TAVRIC_LOG_SYSTEM_TAG, "%s", line);
}

bool calledFromUpcall(const char *caller) {
  if (gBridge.upcallDepth <= 0) return false;
  reportOnce(kReentrantCall, "%s ignored: called from inside an upcall, while the library still uses the run", caller);
  return true;
}

}  // namespace tavric::bridge

using namespace tavric::bridge;

namespace {

struct MethodLookup {
  const char *name;
  const char *signature;
};

// In lookup order; the index is the HostMethod.
constexpr MethodLookup kHostMethods[kHostMethodCount] = {
    {"didReceiveBVP", "(FD)V"},
    {"didReceiveGSR", "(FD)V"},
    {"didReceiveAcceleration", "(IIID)V"},
    {"didReceiveTemperature", "(FD)V"},
    {"didReceiveTag", "(D)V"},
    {"didReceiveBatteryLevel", "(FD)V"},
    {"didUpdateOnWristStatus", "(I)V"},
    {"didReceiveIBI", "(FDID)V"},
    {"didReceiveMET", "(FIFFD)V"},
    {"didReceiveStep", "(ID)V"},
    {"updateBattery", "(F)V"},
    {"logErrorPacketFromDevice", "(Ljava/lang/String;)V"},
};

// A failed lookup leaves NoSuchMethodError pending, after which JNI allows no
// further lookup; the host receives that error when init returns.
bool lookUpMethods(JNIEnv *env, jobject delegate, jobject deviceManager, jmethodID (&out)[kHostMethodCount]) {
  jclass delegateClass = env->GetObjectClass(delegate);
  jclass managerClass = env->GetObjectClass(deviceManager);
  bool found = delegateClass != nullptr && managerClass != nullptr;
  for (int i = 0; found && i < kHostMethodCount; ++i) {
    jclass owner = i < kDelegateMethodCount ? delegateClass : managerClass;
    out[i] = env->GetMethodID(owner, kHostMethods[i].name, kHostMethods[i].signature);
    found = out[i] != nullptr && !env->ExceptionCheck();
  }
  if (delegateClass != nullptr) env->DeleteLocalRef(delegateClass);
  if (managerClass != nullptr) env->DeleteLocalRef(managerClass);
  return found;
}

constexpr MethodLookup kOptionalMethods[kOptionalMethodCount] = {
    {"didReceiveHeartRate", "(FID)V"},    {"didReceiveRobustHeartRate", "(FFID)V"},
    {"didReceiveRobustIbi", "(FID)V"},    {"didReceiveRobustSteps", "(IFD)V"},
    {"didReceiveRespiration", "(FFID)V"}, {"didReceiveSkinConductanceResponse", "(DDFI)V"},
};

// A method the class does not declare leaves NoSuchMethodError pending; for
// an optional method that only means "not declared", so it is cleared before
// the next lookup and never reaches the host.
jmethodID lookUpOptional(JNIEnv *env, jclass owner, const MethodLookup &m) {
  if (owner == nullptr) return nullptr;
  jmethodID id = env->GetMethodID(owner, m.name, m.signature);
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return nullptr;
  }
  return id;
}

// Whether the class has a public method of that name with any parameters,
// through reflection (JNI looks methods up by name and signature together).
// Only asked when a lookup by signature failed, once per method at init.
bool hasMethodNamed(JNIEnv *env, jclass owner, const char *name) {
  if (owner == nullptr) return false;
  bool found = false;
  jclass classClass = env->FindClass("java/lang/Class");
  jclass methodClass = env->FindClass("java/lang/reflect/Method");
  jmethodID getMethods =
      classClass != nullptr ? env->GetMethodID(classClass, "getMethods", "()[Ljava/lang/reflect/Method;") : nullptr;
  jmethodID getName =
      methodClass != nullptr ? env->GetMethodID(methodClass, "getName", "()Ljava/lang/String;") : nullptr;
  auto methods = getMethods != nullptr && getName != nullptr && !env->ExceptionCheck()
                     ? static_cast<jobjectArray>(env->CallObjectMethod(owner, getMethods))
                     : nullptr;
  if (methods != nullptr && !env->ExceptionCheck()) {
    const jsize count = env->GetArrayLength(methods);
    for (jsize k = 0; k < count && !found && !env->ExceptionCheck(); ++k) {
      jobject method = env->GetObjectArrayElement(methods, k);
      auto text = method != nullptr ? static_cast<jstring>(env->CallObjectMethod(method, getName)) : nullptr;
      if (text != nullptr && !env->ExceptionCheck()) {
        const char *chars = env->GetStringUTFChars(text, nullptr);
        found = chars != nullptr && std::strcmp(chars, name) == 0;
        if (chars != nullptr) env->ReleaseStringUTFChars(text, chars);
      }
      if (text != nullptr) env->DeleteLocalRef(text);
      if (method != nullptr) env->DeleteLocalRef(method);
    }
  }
  // Reflection that fails says nothing about the host: no message then.
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    found = false;
  }
  if (methods != nullptr) env->DeleteLocalRef(methods);
  if (methodClass != nullptr) env->DeleteLocalRef(methodClass);
  if (classClass != nullptr) env->DeleteLocalRef(classClass);
  return found;
}

void lookUpOptionalMethods(JNIEnv *env, jobject delegate, jobject deviceManager,
                           jmethodID (&out)[kOptionalMethodCount], bool (&onDelegate)[kOptionalMethodCount]) {
  jclass managerClass = env->GetObjectClass(deviceManager);
  jclass delegateClass = env->GetObjectClass(delegate);
  for (int i = 0; i < kOptionalMethodCount; ++i) {
    out[i] = lookUpOptional(env, managerClass, kOptionalMethods[i]);
    onDelegate[i] = false;
    if (out[i] == nullptr) {
      out[i] = lookUpOptional(env, delegateClass, kOptionalMethods[i]);
      onDelegate[i] = out[i] != nullptr;
    }
    // A host that meant to opt in but wrote other parameters would otherwise
    // hear nothing, and not know why.
    const char *name = kOptionalMethods[i].name;
    if (out[i] == nullptr && (hasMethodNamed(env, managerClass, name) || hasMethodNamed(env, delegateClass, name))) {
      reportOnce(kOptionalMethodMisdeclared,
                 "init: the host declares %s, but not with the parameters %s: it is not called (the first such "
                 "method is named here)",
                 name, kOptionalMethods[i].signature);
    }
  }
  if (delegateClass != nullptr) env->DeleteLocalRef(delegateClass);
  if (managerClass != nullptr) env->DeleteLocalRef(managerClass);
}

// Copies text into the record's 256-byte ID field; text that does not fit is
// refused rather than cut, since the ID names the log and selects calibration.
// The ID names the raw log and heads the INFO file line by line: a newline in
// it would add lines there.
bool deviceIdFits(const char *text, const char *caller) {
  const size_t length = std::strlen(text);
  if (length >= TAVRIC_DEVICE_ID_SIZE) {
    reportOnce(kDeviceIdTooLong, "%s ignored: device ID of %zu bytes does not fit in %d", caller, length,
               TAVRIC_DEVICE_ID_SIZE - 1);
    return false;
  }
  if (tavric_hasControlCharacter(text, length)) {
    reportOnce(kDeviceIdControlCharacter, "%s ignored: the device ID holds a control character", caller);
    return false;
  }
  return true;
}

// From beforeStreamingStarts to closeFiles the run decodes, names and heads
// its log with the description it started with.
bool runUnderWay() { return gBridge.deviceManager != nullptr && !gBridge.logClosed; }

void sayRunKeepsItsDescription(const char *caller) {
  if (!runUnderWay()) return;
  reportOnce(kDeviceInfoDuringRun,
             "%s during a streaming run: the run keeps the description it started with, the new one applies from "
             "the next beforeStreamingStarts",
             caller);
}

// The run header has one byte for each of version2..version5 and two for
// version6; the live decoder compares the full values, so the raw log then
// carries them whole in a record after the header, which decoders that do not
// know it skip: those would decode the log differently.
void sayIfVersionsDoNotFitTheHeader(const DeviceInfo &info) {
  if (versionsFitRunHeader(info)) return;
  reportOnce(kVersionsBeyondHeader,
             "setDeviceInfo: versions %d.%d.%d.%d.%d do not fit the run header (a byte each, two for the last): the "
             "raw log carries them whole in a record after it; a decoder older than this library reads only their "
             "low bytes and can decode the log differently from the live run",
             static_cast<int>(info.version2), static_cast<int>(info.version3), static_cast<int>(info.version4),
             static_cast<int>(info.version5), static_cast<int>(info.version6));
}

// In an app nobody reads standard output: every message of the library, the
// bridge's own and those of the objects it drives, goes to the system log.
void toSystemLog(void *, int, const char *, const char *message) { tavric_system_log("%s", message); }

// The host's rate divides every sample step: 0, NaN or an absurd rate would
// date the rest of the run at infinity or backwards.
constexpr double kLowestSampleRate = 1.0;
constexpr double kHighestSampleRate = 1024.0;

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM *vm, void *) {
  const EntryGuard guard(gEntryLock);
  gBridge.javaVM = vm;
  tavric_setLogHandler(toSystemLog, nullptr);
  tavric_log(TAVRIC_LOG_INFO, TAVRIC_LOG_SYSTEM_TAG, "Loaded");
  return JNI_VERSION_1_6;
}

JNIEXPORT void JNICALL Java_com_quelton_tavrilo_TavriloCWrapper_init(JNIEnv *env, jobject, jobject delegate,
                                                                     jobject deviceManager) {
  const EntryGuard guard(gEntryLock);
  if (calledFromUpcall("init")) return;
  if (delegate == nullptr || deviceManager == nullptr) {
    reportOnce(kNullArgument, "%s ignored: a null argument from the host", "init");
    return;
  }
  jmethodID methods[kHostMethodCount] = {};
  if (!lookUpMethods(env, delegate, deviceManager, methods)) return;
  jmethodID optional[kOptionalMethodCount] = {};
  bool optionalOnDelegate[kOptionalMethodCount] = {};
  lookUpOptionalMethods(env, delegate, deviceManager, optional, optionalOnDelegate);
  jobject newDelegate = env->NewGlobalRef(delegate);
  jobject newManager = env->NewGlobalRef(deviceManager);
  if (newDelegate == nullptr || newManager == nullptr) {
    if (newDelegate != nullptr) env->DeleteGlobalRef(newDelegate);
    if (newManager != nullptr) env->DeleteGlobalRef(newManager);
    reportOnce(kOutOfMemory, "%s ignored: out of memory", "init");
    return;
  }
  if (gBridge.delegateRef != nullptr) env->DeleteGlobalRef(gBridge.delegateRef);
  if (gBridge.deviceManagerRef != nullptr) env->DeleteGlobalRef(gBridge.deviceManagerRef);
  gBridge.delegateRef = newDelegate;
  gBridge.deviceManagerRef = newManager;
  std::memcpy(gBridge.methods, methods, sizeof methods);
  std::memcpy(gBridge.optionalMethods, optional, sizeof optional);
  std::memcpy(gBridge.optionalOnDelegate, optionalOnDelegate, sizeof optionalOnDelegate);

  PacketHandler_init(&gBridge.packetHandler);
  PacketHandler *handler = gBridge.packetHandler;
  if (handler == nullptr) {
    reportOnce(kOutOfMemory, "%s: out of memory, packets are not decoded", "init");
    return;
  }
  // A new decoder knows no device: during a run it takes the run's, or the
  // rest of the run would decode nothing.
  if (gBridge.deviceManager != nullptr) {
    PacketHandler_setDeviceInfo(handler, &gBridge.deviceManager->deviceInfo);
    if (runUnderWay()) {
      reportOnce(kInitDuringRun, "init during a streaming run: the run goes on with its device description and the "
                                 "new host's callbacks");
    }
  }
  const PacketHandlerSlots slots = {cDelegate_addSampleToBvp,          cDelegate_addSampleToGsr,
                                    cDelegate_addSampleToAcc,          cDelegate_addSampleToBattery,
                                    cDelegate_addSampleToSt,           cDelegate_addSampleToTag,
                                    cDelegate_logErrorPacketFromDevice};
  PacketHandler_setSlots(handler, nullptr, &slots);
}

JNIEXPORT void JNICALL Java_com_quelton_tavrilo_TavriloCWrapper_resetCounters(JNIEnv *, jobject) {
  const EntryGuard guard(gEntryLock);
  if (calledFromUpcall("resetCounters")) return;
  if (gBridge.packetHandler == nullptr) {
    reportOnce(kResetCountersNoInit, "resetCounters ignored: init has not been called");
    return;
  }
  PacketHandler_resetCounters(gBridge.packetHandler);
}

JNIEXPORT void JNICALL Java_com_quelton_tavrilo_TavriloCWrapper_setSampleRate(JNIEnv *, jobject, jdouble rate) {
  const EntryGuard guard(gEntryLock);
  if (!(rate >= kLowestSampleRate && rate <= kHighestSampleRate)) {
    reportOnce(kSampleRateOutOfRange, "setSampleRate(%g) ignored: the rate must be from %g to %g; it stays %g", rate,
               kLowestSampleRate, kHighestSampleRate, gBridge.sampleRate);
    return;
  }
  gBridge.sampleRate = rate;
}

JNIEXPORT void JNICALL Java_com_quelton_tavrilo_TavriloCWrapper_setDeviceInfo(
    JNIEnv *env, jobject, jstring deviceId, jint generation, jint version1, jint version2, jint version3,
    jint version4, jint version5, jint version6, jint extraCode) {
  const EntryGuard guard(gEntryLock);
  HostString id(env, deviceId);
  if (id.get() == nullptr) {
    reportOnce(kNullArgument, "%s ignored: a null argument from the host", "setDeviceInfo");
    return;
  }
  if (!deviceIdFits(id.get(), "setDeviceInfo")) return;
  DeviceInfo &info = gBridge.deviceInfo;
  std::memset(&info, 0, sizeof info);
  std::strcpy(info.deviceId, id.get());
  info.version1 = version1;
  info.version2 = version2;
  info.version3 = version3;
  info.version4 = version4;
  info.version5 = version5;
  info.version6 = version6;
  info.extraCode = extraCode;
  info.generation = (generation == 3 || generation == 4) ? generation : 0;
  sayIfVersionsDoNotFitTheHeader(info);
  sayRunKeepsItsDescription("setDeviceInfo");
}

JNIEXPORT void JNICALL Java_com_quelton_tavrilo_TavriloCWrapper_setDeviceId(JNIEnv *env, jobject, jstring deviceId) {
  const EntryGuard guard(gEntryLock);
  HostString id(env, deviceId);
  if (id.get() == nullptr) {
    reportOnce(kNullArgument, "%s ignored: a null argument from the host", "setDeviceId");
    return;
  }
  if (!deviceIdFits(id.get(), "setDeviceId")) return;
  std::strcpy(gBridge.deviceInfo.deviceId, id.get());
  sayRunKeepsItsDescription("setDeviceId");
}

JNIEXPORT void JNICALL Java_com_quelton_tavrilo_TavriloCWrapper_handlePacket(JNIEnv *env, jobject, jbyteArray packet,
                                                                             jint characteristicIndex) {
  const EntryGuard guard(gEntryLock);
  if (calledFromUpcall("handlePacket")) return;
  if (gBridge.packetHandler == nullptr || gBridge.deviceManager == nullptr || !gBridge.runReady) {
    reportOnce(kHandlePacketNoRun,
               "handlePacket ignored: no streaming run is set up (init, beforeStreamingStarts and "
               "afterStreamingStarts come first)");
    return;
  }
  if (packet == nullptr) {
    reportOnce(kHandlePacketNoArray, "handlePacket ignored: a null packet array");
    return;
  }
  // The raw log takes 21 bytes from byte 1 for a tag (index 5), else from
  // byte 0; the decoder reads the 20 bytes after the prefix byte.
  const jsize logStart = characteristicIndex == 5 ? 1 : 0;
  const jsize needed = logStart + TAVRIC_PACKET_RECORD_SIZE;
  const jsize length = env->GetArrayLength(packet);
  if (length < needed) {
    reportOnce(kHandlePacketShort, "handlePacket ignored: a packet of %d bytes (characteristic %d needs %d)",
               static_cast<int>(length), static_cast<int>(characteristicIndex), static_cast<int>(needed));
    return;
  }
  uint8_t bytes[TAVRIC_PACKET_RECORD_SIZE + 1];
  env->GetByteArrayRegion(packet, 0, needed, reinterpret_cast<jbyte *>(bytes));
  if (env->ExceptionCheck()) return;

  if (gBridge.logClosed) {
    reportOnce(kHandlePacketLogClosed,
               "handlePacket: the raw packet log was closed by closeFiles; packets are decoded but not logged "
               "until the next afterStreamingStarts");
  }
  PacketSaver_addPacket(gBridge.packetSaver, bytes + logStart);
  PacketHandler_handlePacket(gBridge.packetHandler, bytes + 1, characteristicIndex);
}

}  // extern "C"
