/*
 * Carries decoded samples and analytics results to the host's Java objects. A sample callback has
 * the sample wiring turn the raw reading into a value and a timestamp, then passes these to one of
 * the Call functions; the analytics callbacks pass their results on directly. The Call functions
 * all end in callVoid, which finds or makes a JNI environment for the current thread. The object
 * references, method IDs and device manager are read from gBridge without taking a lock here; the
 * entry points hold theirs through their upcalls.
 */
#include "tavric/bridge/upcalls_internal.h"

#include <cmath>
#include <cstdarg>

#include "tavric/bridge/bridge_state_internal.h"
#include "tavric/cardiac/ibi_manager.h"
#include "tavric/device/device_manager.h"
#include "tavric/device/sample_wiring_internal.h"
#include "tavric/packets/packet_handler.h"
#include "tavric/platform/log.h"

using tavric::bridge::gBridge;
using tavric::bridge::HostMethod;
using tavric::device::WiredSample;

namespace {

// Android's jni.h declares JNIEnv**, the JDK's void**.
jint attachCurrentThread(JavaVM *vm, JNIEnv **env) {
#ifdef __ANDROID__
  return vm->AttachCurrentThread(env, nullptr);
#else
  return vm->AttachCurrentThread(reinterpret_cast<void **>(env), nullptr);
#endif
}

// Returns nothing even when the upcall is skipped, so callers cannot tell whether the host was
// reached. The args are read by position against the Java signature, and a wrong type or order is
// not detected here.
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
    // Set only once attaching has worked, because only an attachment made here may be undone
    // below; a thread that came in from Java still needs its own.
    attachedHere = true;
  } else if (status != JNI_OK) {
    // Any other status, such as JNI_EVERSION, leaves no environment to call through.
    return;
  }
  // With an exception pending no JNI call but a few is allowed; the host sees
  // the exception when the entry point it called returns.
  if (!env->ExceptionCheck()) {
    // Every upcall, whichever entry point made it, is marked, so that a host
    // calling back in cannot pull the run away under the library.
    ++gBridge.upcallDepth;
    env->CallVoidMethodV(target, method, args);
    // A Java exception does not unwind native code, so the count also comes back down after a host
    // method that threw.
    --gBridge.upcallDepth;
    // On a thread attached for this call the exception has nowhere to go.
    if (env->ExceptionCheck() && attachedHere) {
      // Describe prints the pending exception, so it must come before the clear. On a thread that
      // was already attached the exception stays pending, and further upcalls are skipped until
      // the host has it.
      env->ExceptionDescribe();
      env->ExceptionClear();
    }
  }
  if (attachedHere) vm->DetachCurrentThread();
}

// A null ID is passed on as it is; callVoid drops the upcall.
jmethodID hostMethod(HostMethod m) { return gBridge.methods[m]; }

// Built anew for each sample, since beforeStreamingStarts replaces the device manager and a kept
// copy would still point at the old one.
tavric::device::SampleWiring wiring() {
  return {gBridge.deviceManager, gBridge.packetHandler, gBridge.sampleRate};
}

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

// A null ID is the ordinary case of a host that does not declare the method. Both early returns
// come before va_start, so each va_start has its va_end.
void CallOptionalHostMethod(int method, ...) {
  if (method < 0 || method >= tavric::bridge::kOptionalMethodCount) return;
  const jmethodID id = gBridge.optionalMethods[method];
  if (id == nullptr) return;
  va_list args;
  va_start(args, method);
  callVoid(gBridge.optionalOnDelegate[method] ? gBridge.delegateRef : gBridge.deviceManagerRef, id, args);
  va_end(args);
}

// One on-wrist rule for every caller: the sample wiring's, which the device session applies too.
int tavric_onWristStateAfter(int state, float g) { return tavric::device::onWristStateAfter(state, g); }

void cDelegate_addSampleToBvp(void *, int first, int second) {
  const WiredSample v = tavric::device::wireBvp(wiring(), first, second);
  // A device manager without a recording set-up gives NaN, which the host never receives.
  if (!v.taken || std::isnan(v.value)) return;
  CallDelegate(hostMethod(tavric::bridge::kDidReceiveBVP), static_cast<double>(v.value), v.timestamp);
}

void cDelegate_addSampleToGsr(void *, uint16_t first, uint16_t second) {
  const tavric::device::SampleWiring w = wiring();
  const WiredSample g = tavric::device::wireGsr(w, first, second);
  if (!g.taken) return;
  CallDelegate(hostMethod(tavric::bridge::kDidReceiveGSR), static_cast<double>(g.value), g.timestamp);
  // The wrist state is derived from the conductance just sent, so the host gets the reading first
  // and then the state, and the state only when it changes.
  const tavric::device::OnWristChange wrist = tavric::device::wireOnWrist(w, g.value);
  if (wrist.changed) CallDelegate(hostMethod(tavric::bridge::kDidUpdateOnWristStatus), static_cast<jint>(wrist.state));
}

// The host receives the raw axis counts; the wiring only decides whether the sample is taken and
// supplies its time.
void cDelegate_addSampleToAcc(void *, int x, int y, int z) {
  const WiredSample a = tavric::device::wireAcc(wiring(), x, y, z);
  if (!a.taken) return;
  CallDelegate(hostMethod(tavric::bridge::kDidReceiveAcceleration), static_cast<jint>(x), static_cast<jint>(y),
               static_cast<jint>(z), a.timestamp);
}

void cDelegate_addSampleToSt(void *, int raw) {
  const WiredSample t = tavric::device::wireTemperature(wiring(), raw);
  if (!t.taken) return;
  CallDelegate(hostMethod(tavric::bridge::kDidReceiveTemperature), static_cast<double>(t.value), t.timestamp);
}

// The tag word is ignored: a tag is just a moment, and one that cannot be dated is dropped.
void cDelegate_addSampleToTag(void *, uint32_t) {
  const tavric::device::WiredTag tag = tavric::device::wireTag(wiring());
  if (!tag.datable) return;
  CallDelegate(hostMethod(tavric::bridge::kDidReceiveTag), tag.timestamp);
}

// One reading makes two upcalls: the device-manager object gets the level alone, then the delegate
// gets it with its time.
void cDelegate_addSampleToBattery(void *, uint16_t raw) {
  const WiredSample b = tavric::device::wireBattery(wiring(), raw);
  if (!b.taken) return;
  CallDeviceManager(hostMethod(tavric::bridge::kUpdateBattery), static_cast<double>(b.value));
  CallDelegate(hostMethod(tavric::bridge::kDidReceiveBatteryLevel), static_cast<double>(b.value), b.timestamp);
}

void cDelegate_logErrorPacketFromDevice(void *, const uint8_t *) {}

// The order changes on the way: validity comes first here but third in the host method, after the
// interval and its time.
void cDelegate_didReceiveIBI(void *, int validity, float ibi, double timestamp) {
  const double start = tavric::bridge::kIbiUpcallStartTimestamp;
  CallDeviceManager(hostMethod(tavric::bridge::kDidReceiveIBI), static_cast<double>(ibi), timestamp,
                    static_cast<jint>(validity), start);
}

void cDelegate_didReceiveMET(void *, int steps, float met, float temperature, float time, double period) {
  CallDeviceManager(hostMethod(tavric::bridge::kDidReceiveMET), static_cast<double>(met), static_cast<jint>(steps),
                    static_cast<double>(temperature), static_cast<double>(time), period);
}

// The cadence is not passed on.
void cDelegate_didReceiveStep(void *, int type, float, double time) {
  CallDeviceManager(hostMethod(tavric::bridge::kDidReceiveStep), static_cast<jint>(type), time);
}

void cDelegate_didReceiveHeartRate(void *, int quality, float hr, double timestamp) {
  CallOptionalHostMethod(tavric::bridge::kDidReceiveHeartRate, static_cast<double>(hr), static_cast<jint>(quality),
                         timestamp);
}

// As in the other robust callbacks, time arrives first but goes to the host last.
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

// The fields are copied into the arguments, so r need only live for this call, but it must not be
// null. A NaN rate is passed on too, with the reason that explains it.
void cDelegate_didReceiveRespiration(void *, const RobustRespirationResult *r) {
  CallOptionalHostMethod(tavric::bridge::kDidReceiveRespiration, static_cast<double>(r->rateBrpm),
                         static_cast<double>(r->quality), static_cast<jint>(r->reason), r->time);
}

void cDelegate_didReceiveSkinConductanceResponse(void *, const EdaScr *scr) {
  CallOptionalHostMethod(tavric::bridge::kDidReceiveSkinConductanceResponse, scr->onset, scr->peak,
                         static_cast<double>(scr->amplitudeUs), static_cast<jint>(scr->flags));
}

// Installed as the IBI manager's onHrv; its results end here.
void cDelegate_didReceiveStressData(void *, int, int, int, double, double, double, float, double, double, double) {}

}  // extern "C"
