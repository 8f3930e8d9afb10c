// The process-wide state that the JNI entry points create and share. Hosts
// call from several threads (BLE notifications on a binder thread, run control
// on the UI thread), so every entry point holds gEntryLock for its whole length.
#ifndef TAVRIC_BRIDGE_BRIDGE_STATE_INTERNAL_H
#define TAVRIC_BRIDGE_BRIDGE_STATE_INTERNAL_H

#include <jni.h>

#include <cstdint>
#include <mutex>

#include "tavric/packets/device_info.h"

struct PacketHandler;
struct DeviceManager;
struct PacketSaver;

namespace tavric::bridge {

// Host methods in the order init looks them up: seven on the delegate, five
// on the device-manager object.
enum HostMethod : int {
  kDidReceiveBVP,
  kDidReceiveGSR,
  kDidReceiveAcceleration,
  kDidReceiveTemperature,
  kDidReceiveTag,
  kDidReceiveBatteryLevel,
  kDidUpdateOnWristStatus,
  kDidReceiveIBI,
  kDidReceiveMET,
  kDidReceiveStep,
  kUpdateBattery,
  kLogErrorPacketFromDevice,
  kHostMethodCount
};
constexpr int kDelegateMethodCount = kDidReceiveIBI;

// The last argument of didReceiveIBI. The host interface has a start time
// there, but the bridge never had one to give: every run has sent 0.0, and
// the interval's own timestamp is already seconds since 1970.
constexpr double kIbiUpcallStartTimestamp = 0.0;

// Methods a host may declare besides those twelve, on the device-manager
// object or else on the delegate; init looks them up and forgets a missing
// one. Declaring one of the robust ones is how a host asks for the
// motion-robust analytics in its runs; declaring the skin conductance
// response one, for the skin conductance analytics.
enum OptionalMethod : int {
  kDidReceiveHeartRate,
  kDidReceiveRobustHeartRate,
  kDidReceiveRobustIbi,
  kDidReceiveRobustSteps,
  kDidReceiveRespiration,
  kDidReceiveSkinConductanceResponse,
  kOptionalMethodCount
};
constexpr int kFirstRobustMethod = kDidReceiveRobustHeartRate;
constexpr int kRobustMethodEnd = kDidReceiveSkinConductanceResponse;

// Kinds of host mistakes; each is reported once per process so that a host
// that repeats one (a short packet 64 times a second) does not flood the log.
enum Misuse : unsigned {
  kHandlePacketNoRun,
  kHandlePacketNoArray,
  kHandlePacketShort,
  kHandlePacketLogClosed,
  kResetCountersNoInit,
  kBeforeStreamingNoInit,
  kAfterStreamingNoRun,
  kNullArgument,
  kDeviceIdTooLong,
  kDeviceIdControlCharacter,
  kReentrantCall,
  kOutOfMemory,
  kDeviceInfoDuringRun,
  kVersionsBeyondHeader,
  kSampleRateOutOfRange,
  kInitDuringRun,
  kRobustUnavailable,
  kEdaUnavailable,
  kOptionalMethodMisdeclared,
  kMisuseCount
};
static_assert(kMisuseCount <= 32);

struct BridgeState {
  JavaVM *javaVM = nullptr;
  jobject delegateRef = nullptr;
  jobject deviceManagerRef = nullptr;
  jmethodID methods[kHostMethodCount] = {};
  // Null where the host does not declare the method; true where the delegate
  // declares it and the device-manager object does not.
  jmethodID optionalMethods[kOptionalMethodCount] = {};
  bool optionalOnDelegate[kOptionalMethodCount] = {};
  PacketHandler *packetHandler = nullptr;
  DeviceManager *deviceManager = nullptr;
  PacketSaver *packetSaver = nullptr;
  DeviceInfo deviceInfo = {};
  double sampleRate = 0.0;

  // afterStreamingStarts has completed the current device manager, so the
  // sample paths find their signal handlers and MET estimator.
  bool runReady = false;
  // closeFiles closed the raw packet log of the current run.
  bool logClosed = false;
  // Upcalls under way: the host may call back into the bridge from inside one
  // (from handlePacket's sample upcalls, or from the robust analytics' and
  // MET upcalls that closeFiles' flush makes), while the library still uses
  // what the call would replace.
  int upcallDepth = 0;
  uint32_t reported = 0;
};

extern BridgeState gBridge;

// Held by each entry point from its first line to its return, upcalls
// included, so that calls from several threads take turns and any
// interleaving is some order of one-thread calls. Recursive because a host may
// call back in from an upcall on the same thread: calledFromUpcall then
// refuses what would pull the packet's objects away, and the rest runs as it
// would between two packets. Kept beside gBridge, not in it, so that the state
// stays a plain record that tests can save and restore.
extern std::recursive_mutex gEntryLock;

using EntryGuard = std::lock_guard<std::recursive_mutex>;

// Writes the message to the system log the first time this kind occurs.
#if defined(__GNUC__) || defined(__clang__)
__attribute__((format(printf, 2, 3)))
#endif
void reportOnce(Misuse kind, const char *format, ...);

// An entry point that replaces or releases what the library is passing
// through refuses to run from inside any upcall (true = refused).
bool calledFromUpcall(const char *caller);

}  // namespace tavric::bridge

#endif
