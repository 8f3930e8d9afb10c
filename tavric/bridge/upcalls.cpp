#include "tavric/bridge/upcalls_internal.h"

#include <cmath>
#include <cstdarg>

#include "tavric/bridge/bridge_state_internal.h"
#include "tavric/cardiac/ibi_manager.h"
#include "tavric/device/device_manager.h"
#include "tavric/device/device_session.h"
#include "tavric/packets/packet_handler.h"
#include "tavric/platform/log.h"

using tavric::bridge::gBridge;
using tavric::bridge::HostMethod;

namespace {

// Android's jni.h declares JNIEnv**, the JDK's void**.
jint attachCurrentThread(JavaVM *vm, JNIEnv **env) {
#ifdef __ANDROID__
  return vm->AttachCurrentThread(env, nullptr);
#else
  return vm->AttachCurrentThread(reinterpret_cast<void **>(env), nullptr);
#endif
}

void callVoid(jobject target, jmethodID method, va_list args) {
  JavaVM *vm = gBridge.javaVM;
  if (vm == nullptr || target == nullptr || method == nullptr) return;
  JNIEnv *env = nullptr;
  bool attachedHere = false;
  const jint status = vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6);
  if (status == JNI_EDETACHED) {
    const jint attached = attachCurrentThread(vm, &env);
    if (attached != JNI_OK) {
      tavric_log(TAVRIC_LOG_ERROR, TAVRIC_LOG_SYSTEM_TAG, "Failed to attach (%d)", static_cast<int>(attached));
      return;  // no usable environment: this upcall is skipped
    }
    attachedHere = true;
  } else if (status != JNI_OK) {
    return;
  }
  // With an exception pending no JNI call but a few is allowed; the host sees
  // the exception when the entry point it called returns.
  if (!env->ExceptionCheck()) {
    env->CallVoidMethodV(target, method, args);
    // On a thread attached for this call the exception has nowhere to go.
    if (env->ExceptionCheck() && attachedHere) {
      env->ExceptionDescribe();
      env->ExceptionClear();
    }
  }
  if (attachedHere) vm->DetachCurrentThread();
}

jmethodID hostMethod(HostMethod m) { return gBridge.methods[m]; }

}  // namespace

extern "C" {

void CallDelegate(jmethodID method, ...) {
  va_list args;
  va_start(args, method);
  callVoid(gBridge.delegateRef, method, args);
  va_end(args);
}

void CallDeviceManager(jmethodID method, ...) {
  va_list args;
  va_start(args, method);
  callVoid(gBridge.deviceManagerRef, method, args);
  va_end(args);
}

void CallOptionalHostMethod(int method, ...) {
  if (method < 0 || method >= tavric::bridge::kOptionalMethodCount) return;
  const jmethodID id = gBridge.optionalMethods[method];
  if (id == nullptr) return;
  va_list args;
  va_start(args, method);
  callVoid(gBridge.optionalOnDelegate[method] ? gBridge.delegateRef : gBridge.deviceManagerRef, id, args);
  va_end(args);
}

// One on-wrist rule for every caller: the device session's.
int tavric_onWristStateAfter(int state, float g) { return DeviceSession_onWristStateAfter(state, g); }

void cDelegate_addSampleToBvp(void *, int first, int second) {
  DeviceManager *dm = gBridge.deviceManager;
  if (dm == nullptr) return;
  // Samples made up for a lost packet are missing to the robust analytics.
  if (gBridge.packetHandler != nullptr) dm->samplesFilled = gBridge.packetHandler->filling;
  const float v = DeviceManager_addSampleToBvp(dm, first, second, static_cast<float>(gBridge.sampleRate));
  if (std::isnan(v)) return;
  CallDelegate(hostMethod(tavric::bridge::kDidReceiveBVP), static_cast<double>(v), dm->bvpTimestamp);
}

void cDelegate_addSampleToGsr(void *, uint16_t first, uint16_t second) {
  DeviceManager *dm = gBridge.deviceManager;
  if (dm == nullptr) return;
  const float g = DeviceManager_addSampleToGsr(dm, first, second, static_cast<float>(gBridge.sampleRate));
  CallDelegate(hostMethod(tavric::bridge::kDidReceiveGSR), static_cast<double>(g), dm->gsrTimestamp);
  const int next = tavric_onWristStateAfter(dm->onWristState, g);
  if (next != dm->onWristState) {
    dm->onWristState = next;
    CallDelegate(hostMethod(tavric::bridge::kDidUpdateOnWristStatus), static_cast<jint>(next));
  }
}

void cDelegate_addSampleToAcc(void *, int x, int y, int z) {
  DeviceManager *dm = gBridge.deviceManager;
  if (dm == nullptr) return;
  if (gBridge.packetHandler != nullptr) dm->samplesFilled = gBridge.packetHandler->filling;
  DeviceManager_addSampleToAcc(dm, static_cast<int8_t>(x), static_cast<int8_t>(y), static_cast<int8_t>(z),
                               gBridge.sampleRate);
  CallDelegate(hostMethod(tavric::bridge::kDidReceiveAcceleration), static_cast<jint>(x), static_cast<jint>(y),
               static_cast<jint>(z), dm->accTimestamp);
}

void cDelegate_addSampleToSt(void *, int raw) {
  DeviceManager *dm = gBridge.deviceManager;
  if (dm == nullptr) return;
  float t = DeviceManager_temperatureFromRaw(dm, raw);
  t = DeviceManager_addSampleToSt(dm, t, gBridge.sampleRate);
  CallDelegate(hostMethod(tavric::bridge::kDidReceiveTemperature), static_cast<double>(t), dm->temperatureTimestamp);
}

void cDelegate_addSampleToTag(void *, uint32_t) {
  DeviceManager *dm = gBridge.deviceManager;
  // A tag is dated by the BVP clock, which has no time before the first BVP sample.
  if (dm == nullptr || !(dm->bvpTimestamp > 0.0)) return;
  CallDelegate(hostMethod(tavric::bridge::kDidReceiveTag), dm->bvpTimestamp);
}

void cDelegate_addSampleToBattery(void *, uint16_t raw) {
  DeviceManager *dm = gBridge.deviceManager;
  if (dm == nullptr) return;
  const float b = DeviceManager_addSampleToBattery(dm, raw, gBridge.sampleRate);
  CallDeviceManager(hostMethod(tavric::bridge::kUpdateBattery), static_cast<double>(b));
  CallDelegate(hostMethod(tavric::bridge::kDidReceiveBatteryLevel), static_cast<double>(b), dm->batteryTimestamp);
}

void cDelegate_logErrorPacketFromDevice(void *, const uint8_t *) {}

void cDelegate_didReceiveIBI(void *, int validity, float ibi, double timestamp) {
  const double start = gBridge.bridgeIbiManager != nullptr ? gBridge.bridgeIbiManager->startTimestamp : 0.0;
  CallDeviceManager(hostMethod(tavric::bridge::kDidReceiveIBI), static_cast<double>(ibi), timestamp,
                    static_cast<jint>(validity), start);
}

void cDelegate_didReceiveMET(void *, int steps, float met, float temperature, float time, double period) {
  CallDeviceManager(hostMethod(tavric::bridge::kDidReceiveMET), static_cast<double>(met), static_cast<jint>(steps),
                    static_cast<double>(temperature), static_cast<double>(time), period);
}

void cDelegate_didReceiveStep(void *, int type, float, double time) {
  CallDeviceManager(hostMethod(tavric::bridge::kDidReceiveStep), static_cast<jint>(type), time);
}

void cDelegate_didReceiveHeartRate(void *, int quality, float hr, double timestamp) {
  CallOptionalHostMethod(tavric::bridge::kDidReceiveHeartRate, static_cast<double>(hr), static_cast<jint>(quality),
                         timestamp);
}

void cDelegate_didReceiveRobustHeartRate(void *, double time, float hrBpm, float confidence, int status) {
  CallOptionalHostMethod(tavric::bridge::kDidReceiveRobustHeartRate, static_cast<double>(hrBpm),
                         static_cast<double>(confidence), static_cast<jint>(status), time);
}

void cDelegate_didReceiveRobustIbi(void *, double time, float ibiSeconds, int flags) {
  CallOptionalHostMethod(tavric::bridge::kDidReceiveRobustIbi, static_cast<double>(ibiSeconds),
                         static_cast<jint>(flags), time);
}

void cDelegate_didReceiveRobustSteps(void *, double time, int32_t steps, float cadenceSpm) {
  CallOptionalHostMethod(tavric::bridge::kDidReceiveRobustSteps, static_cast<jint>(steps),
                         static_cast<double>(cadenceSpm), time);
}

void cDelegate_didReceiveStressData(void *, int, int, int, double, double, double, float, double, double, double) {}

}  // extern "C"
