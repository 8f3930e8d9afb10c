/*
 * Turns the packets of one wristband into dated samples and results for the caller's callbacks.
 * DeviceSession_handle checks a packet and gives it to the packet handler, whose slots (onBvp,
 * onGsr and the others) pass each sample through the wiring into the device manager and then on to
 * the caller. Results the device manager works out itself come back through onHr, onIbi, onStep
 * and onMet. The order is DeviceSession_init, one of the set-ups, packets, DeviceSession_finish,
 * DeviceSession_dealloc; a packet that comes before a successful set-up is refused and counted.
 */
#include "tavric/device/device_session.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tavric/cardiac/real_time_hr.h"
#include "tavric/device/device_manager_internal.h"
#include "tavric/device/recording_setup.h"
#include "tavric/device/sample_wiring_internal.h"
#include "tavric/platform/log.h"

// The handler's slots and the device manager's callbacks hold this struct's address as their user
// data, so it must stay where it was allocated until DeviceSession_dealloc.
struct DeviceSession {
  PacketHandler *handler;
  // Null until the first set-up; every later set-up replaces it.
  DeviceManager *dm;
  DeviceSessionCallbacks callbacks;
  // The session's own copy; it stays all zero when the caller gave none, and generation 0 then
  // makes every set-up fail.
  DeviceInfo info;
  double sampleRate;
  // 1 once a set-up has gone through to its end. It drops to 0 while the next one is tried, so a
  // failed attempt leaves the session refusing packets.
  int setUp;
  // Zeroed by DeviceSession_init alone, so the counts run on across set-ups.
  DeviceSessionCounters counters;
};

namespace {

using tavric::device::SampleWiring;
using tavric::device::WiredSample;

DeviceSession &self(void *userData) { return *static_cast<DeviceSession *>(userData); }

// Built anew for each sample, because a set-up replaces the device manager and a kept copy would
// point to the released one.
SampleWiring wiring(const DeviceSession &s) { return {s.dm, s.handler, s.sampleRate}; }

// One callback out of the six is enough to switch the robust analytics on; with none of them set,
// their work is spared.
bool wantsRobust(const DeviceSessionCallbacks &c) {
  return c.robustHeartRate != nullptr || c.robustInterval != nullptr || c.robustSteps != nullptr || c.hrv != nullptr ||
         c.respiration != nullptr || c.ppgQuality != nullptr;
}

void onBvp(void *p, int first, int second) {
  DeviceSession &s = self(p);
  const WiredSample v = tavric::device::wireBvp(wiring(s), first, second);
  if (s.callbacks.bvp != nullptr) s.callbacks.bvp(s.callbacks.userData, v.timestamp, v.value, first, second);
}

void onGsr(void *p, uint16_t first, uint16_t second) {
  // The conductance comes first because the wrist state is judged from it; the caller therefore
  // gets the EDA sample before the change of state it causes.
  DeviceSession &s = self(p);
  const SampleWiring w = wiring(s);
  const WiredSample g = tavric::device::wireGsr(w, first, second);
  if (s.callbacks.eda != nullptr) s.callbacks.eda(s.callbacks.userData, g.timestamp, g.value, first, second);
  const tavric::device::OnWristChange wrist = tavric::device::wireOnWrist(w, g.value);
  if (wrist.changed && s.callbacks.onWrist != nullptr) {
    s.callbacks.onWrist(s.callbacks.userData, g.timestamp, wrist.state);
  }
  // Each sample on the wrist adds its own duration: 0.25 s at 4 Hz, 0.0625 s at 16 Hz. The rate
  // test keeps a zero rate out of the division.
  if (w.dm->onWristState == 1 && w.dm->gsrSampleRate > 0.0f) s.counters.onWristSeconds += 1.0 / w.dm->gsrSampleRate;
}

void onAcc(void *p, int x, int y, int z) {
  DeviceSession &s = self(p);
  const WiredSample a = tavric::device::wireAcc(wiring(s), x, y, z);
  if (s.callbacks.acc != nullptr) s.callbacks.acc(s.callbacks.userData, a.timestamp, x, y, z);
}

void onTemperature(void *p, int raw) {
  DeviceSession &s = self(p);
  const WiredSample t = tavric::device::wireTemperature(wiring(s), raw);
  if (s.callbacks.temperature != nullptr) s.callbacks.temperature(s.callbacks.userData, t.timestamp, t.value, raw);
}

void onBattery(void *p, uint16_t raw) {
  DeviceSession &s = self(p);
  const WiredSample b = tavric::device::wireBattery(wiring(s), raw);
  if (s.callbacks.battery != nullptr) s.callbacks.battery(s.callbacks.userData, b.timestamp, b.value, raw);
}

void onTag(void *p, uint32_t word) {
  DeviceSession &s = self(p);
  const tavric::device::WiredTag tag = tavric::device::wireTag(wiring(s));
  // A tag that cannot be dated is only counted: it reaches neither the EDA analytics nor the
  // caller, as both need a time.
  if (!tag.datable) {
    ++s.counters.undatedTags;
    return;
  }
  if (s.dm->edaAnalytics != nullptr) EdaAnalyzer_addEvent(s.dm->edaAnalytics, tag.timestamp);
  if (s.callbacks.tag != nullptr) s.callbacks.tag(s.callbacks.userData, tag.timestamp, word);
}

void onErrorReport(void *p, const uint8_t *payload) {
  DeviceSession &s = self(p);
  // The payload pointer is passed on as it came, without a copy.
  if (s.callbacks.errorReport != nullptr) s.callbacks.errorReport(s.callbacks.userData, payload);
}

// The device manager gives the time last and the session's callbacks take it first, so this and
// the next three functions reorder the arguments.
void onHr(void *p, int quality, float hr, double timestamp) {
  DeviceSession &s = self(p);
  if (s.callbacks.heartRate != nullptr) s.callbacks.heartRate(s.callbacks.userData, timestamp, hr, quality);
}

void onIbi(void *p, int validity, float ibi, double timestamp) {
  DeviceSession &s = self(p);
  if (s.callbacks.interval != nullptr) s.callbacks.interval(s.callbacks.userData, timestamp, ibi, validity);
}

void onStep(void *p, int type, float cadence, double time) {
  DeviceSession &s = self(p);
  if (s.callbacks.step != nullptr) s.callbacks.step(s.callbacks.userData, time, type, cadence);
}

// time is single precision: for dates near 1.7e9 s since 1970 neighbouring values lie 128 s apart,
// so it cannot be matched exactly with sample timestamps.
void onMet(void *p, int steps, float met, float temperature, float time, double period) {
  DeviceSession &s = self(p);
  if (s.callbacks.met != nullptr) s.callbacks.met(s.callbacks.userData, time, met, steps, temperature, period);
}

// A fresh device manager for each set-up, wired to the session.
bool newDeviceManager(DeviceSession &s, const char *baseFolder) {
  // This also releases the manager of the previous set-up, so pointers to it or its parts end
  // here.
  DeviceManager_init(&s.dm, baseFolder);
  if (s.dm == nullptr) return false;
  s.dm->userData = &s;
  s.dm->hrCallback = onHr;
  s.dm->ibiCallback = onIbi;
  s.dm->stepCallback = onStep;
  s.dm->metCallback = onMet;
  // Sets the EDA rate, which startEda relies on when it asks for the device's own rate.
  DeviceManager_setDeviceData(s.dm, &s.info);
  return true;
}

void startRobust(DeviceSession &s) {
  if (!wantsRobust(s.callbacks)) return;
  // The acceleration is taken to run at half the session's rate: 32 samples per second for 64.
  const RobustAnalyticsCallbacks robust = {
      s.callbacks.userData, s.callbacks.robustHeartRate, s.callbacks.robustInterval, s.callbacks.robustSteps,
      s.callbacks.hrv,      s.callbacks.respiration,     s.callbacks.ppgQuality};
  // A failure is logged and no more: the set-up still succeeds and the default analytics run
  // without these.
  if (DeviceManager_enableRobustAnalytics(s.dm, s.sampleRate, s.sampleRate / 2.0, &robust) != 0) {
    tavric_log(TAVRIC_LOG_ERROR, "DeviceSession",
               "[DeviceSession] the robust analytics do not run at a sample rate of %g (or memory is short)",
               s.sampleRate);
  }
}

bool wantsEda(const DeviceSessionCallbacks &c) {
  return c.edaSample != nullptr || c.skinConductanceResponse != nullptr || c.edaMinute != nullptr ||
         c.edaEvent != nullptr;
}

void startEda(DeviceSession &s) {
  if (!wantsEda(s.callbacks)) return;
  const EdaCallbacks eda = {s.callbacks.userData, s.callbacks.edaSample, s.callbacks.skinConductanceResponse,
                            s.callbacks.edaMinute, s.callbacks.edaEvent};
  // Rate 0 selects the device's gsrSampleRate and the null settings the defaults. As with the
  // robust analytics, a failure does not fail the set-up.
  if (DeviceManager_enableEdaAnalytics(s.dm, 0, nullptr, &eda) != 0) {
    tavric_log(TAVRIC_LOG_ERROR, "DeviceSession",
               "[DeviceSession] the skin conductance analytics do not run at an EDA rate of %g (or memory is short)",
               static_cast<double>(s.dm->gsrSampleRate));
  }
}

bool decodable(const DeviceInfo &info) { return info.generation >= 2 && info.generation <= 4; }

// Every set-up: a fresh device manager on baseFolder, the recording set-up
// `record` makes on it, then the robust analytics (after the recording
// set-up, which would restart them). The session takes samples only when the
// set-up left the whole sample path in place.
template <typename Record>
int setUpSession(DeviceSession &s, const char *baseFolder, Record &&record) {
  if (!decodable(s.info)) return TAVRIC_SESSION_NO_GENERATION;
  // Cleared before the old device manager goes, so that each early return below leaves the session
  // closed to packets.
  s.setUp = 0;
  if (!newDeviceManager(s, baseFolder)) return TAVRIC_SESSION_NULL;
  record(s.dm);
  // The set-up functions' own outcome is not looked at; what counts is whether the objects a
  // sample needs exist afterwards.
  if (!tavric::device::samplePathReady(s.dm)) return TAVRIC_SESSION_NO_SET_UP;
  startRobust(s);
  startEda(s);
  s.setUp = 1;
  return TAVRIC_SESSION_OK;
}

// "a/b/run/" -> "a/b" and "run"; "run" -> "." and "run". False when a part
// does not fit.
bool splitFolder(const char *folder, char (&base)[TAVRIC_DEVICE_TEXT_SIZE], char (&name)[TAVRIC_DEVICE_TEXT_SIZE]) {
  // For "a/b/run/" length goes from 8 to 7 and slash ends at 4, just past the last separator: the
  // name is the 3 characters from there, the base the 3 before the separator. A lone "/" is kept
  // as it is.
  size_t length = std::strlen(folder);
  while (length > 1 && folder[length - 1] == '/') --length;
  size_t slash = length;
  while (slash > 0 && folder[slash - 1] != '/') --slash;
  const int nameLength = static_cast<int>(length - slash);
  int written = std::snprintf(name, sizeof name, "%.*s", nameLength, folder + slash);
  // snprintf returns the length the whole text would need, so a result of 256 or more means it was
  // cut; 255 characters still fit.
  if (written < 0 || written >= static_cast<int>(sizeof name)) return false;
  if (slash == 0) {
    written = std::snprintf(base, sizeof base, ".");
  } else {
    // For "/run" slash is 1, and the separator itself is the base; dropping it would leave an
    // empty base instead of the root.
    const int baseLength = slash == 1 ? 1 : static_cast<int>(slash - 1);
    written = std::snprintf(base, sizeof base, "%.*s", baseLength, folder);
  }
  return written >= 0 && written < static_cast<int>(sizeof base);
}

}  // namespace

extern "C" {

int DeviceSession_onWristStateAfter(int state, float g) { return tavric::device::onWristStateAfter(state, g); }

// *p must be null or a live session, since it is released first, even when the new one is then
// refused. On any failure *p is left null.
void DeviceSession_init(DeviceSession **p, const DeviceInfo *info, double sampleRate,
                        const DeviceSessionCallbacks *callbacks) {
  if (p == nullptr) return;
  DeviceSession_dealloc(*p);
  *p = nullptr;
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(sampleRate >= 1.0 && sampleRate <= 1024.0)) return;
  auto *s = static_cast<DeviceSession *>(std::calloc(1, sizeof(DeviceSession)));
  if (s == nullptr) return;
  if (info != nullptr) s->info = *info;
  if (callbacks != nullptr) s->callbacks = *callbacks;
  s->sampleRate = sampleRate;
  PacketHandler_init(&s->handler);
  if (s->handler == nullptr) {
    std::free(s);
    return;
  }
  // The handler is given the session's copy, so the caller's info need not outlive this call.
  PacketHandler_setDeviceInfo(s->handler, &s->info);
  const PacketHandlerSlots slots = {onBvp, onGsr, onAcc, onBattery, onTemperature, onTag, onErrorReport};
  PacketHandler_setSlots(s->handler, s, &slots);
  *p = s;
}

// Nothing is flushed or reported here; call DeviceSession_finish first to get the last results and
// close the files.
void DeviceSession_dealloc(DeviceSession *s) {
  if (s == nullptr) return;
  PacketHandler_dealloc(s->handler);
  DeviceManager_dealloc(s->dm);
  std::free(s);
}

int DeviceSession_setUpOffline(DeviceSession *s, const char *folder, double startTime) {
  if (s == nullptr || folder == nullptr) return TAVRIC_SESSION_NULL;
  if (!decodable(s->info)) return TAVRIC_SESSION_NO_GENERATION;
  // From here on a refusal also ends an earlier set-up, whereas a null argument or an unsupported
  // generation returns before it and leaves that set-up running.
  s->setUp = 0;
  // The set-up would record nothing for such a start, yet date samples from
  // the wall clock: refused here, so that no sample is decoded without files.
  if (!(startTime > 0.0 && std::isfinite(startTime))) {
    tavric_log(TAVRIC_LOG_WARNING, "DeviceSession",
               "[DeviceSession_setUpOffline] start time %g s is not a date after 1970 and finite: no set-up",
               startTime);
    return TAVRIC_SESSION_NO_SET_UP;
  }
  // The IBI .dat files go to "<base>/<dataName>": the folder's parent and
  // name, so that they land in the folder with every other file.
  char base[TAVRIC_DEVICE_TEXT_SIZE];
  char name[TAVRIC_DEVICE_TEXT_SIZE];
  if (!splitFolder(folder, base, name)) {
    tavric_log(TAVRIC_LOG_ERROR, "DeviceSession",
               "[DeviceSession_setUpOffline] folder %s does not fit in %d bytes: no set-up", folder,
               TAVRIC_DEVICE_TEXT_SIZE - 1);
    return TAVRIC_SESSION_NO_SET_UP;
  }
  // The lambda refers to the local base and name; that holds because setUpSession calls it before
  // returning and does not keep it.
  return setUpSession(*s, base, [&](DeviceManager *dm) {
    DeviceManager_initSignalHandlersForOfflineFromMemoryDump(dm, folder, name, &s->info, startTime);
    // A decode feeds the default beat detector an integrator of its own from
    // 0, not the process-wide one a live run carries on, so that a recording
    // decodes the same alone or after another.
    RealTimeHR_keepOwnIntegrator(dm->realTimeHr);
  });
}

int DeviceSession_setUpLive(DeviceSession *s, const char *baseFolder, const char *runFolder, const char *name) {
  if (s == nullptr || baseFolder == nullptr || runFolder == nullptr || name == nullptr) return TAVRIC_SESSION_NULL;
  return setUpSession(*s, baseFolder, [&](DeviceManager *dm) {
    DeviceManager_initSignalHandlers(dm, runFolder, name, &s->info);
    // Two sessions (two wristbands) would otherwise feed one integrator and
    // find each other's beats; the bridge's run keeps the shared one.
    RealTimeHR_keepOwnIntegrator(dm->realTimeHr);
  });
}

// The tests run in a fixed order and the first that fails gives the result. Each refused packet
// adds one to refused, except with a null session, which has no counters.
int DeviceSession_handle(DeviceSession *s, const uint8_t *payload, size_t length, int characteristicIndex) {
  if (s == nullptr) return TAVRIC_SESSION_NULL;
  int result = TAVRIC_SESSION_OK;
  if (payload == nullptr) {
    result = TAVRIC_SESSION_NULL;
  } else if (!decodable(s->info)) {
    result = TAVRIC_SESSION_NO_GENERATION;
  } else if (s->setUp == 0) {
    result = TAVRIC_SESSION_NO_SET_UP;
  } else if (length < TAVRIC_PACKET_PAYLOAD_SIZE) {
    // Longer payloads are accepted; only a payload below the fixed packet size is refused.
    result = TAVRIC_SESSION_SHORT_PACKET;
  } else if (characteristicIndex < 0 || characteristicIndex >= TAVRIC_PACKET_CHARACTERISTIC_COUNT) {
    result = TAVRIC_SESSION_BAD_INDEX;
  }
  if (result != TAVRIC_SESSION_OK) {
    ++s->counters.refused;
    return result;
  }
  const int32_t lost = PacketHandler_handlePacketCountingLoss(s->handler, payload, characteristicIndex);
  ++s->counters.packets[characteristicIndex];
  // Losses are kept for the first three characteristics only, while packets are counted for all of
  // them.
  if (characteristicIndex < 3) s->counters.lost[characteristicIndex] += lost;
  return TAVRIC_SESSION_OK;
}

// The analytics hand over what they still hold before the files are closed. Their reports go to
// the caller's callbacks, so userData must still be valid here.
void DeviceSession_finish(DeviceSession *s) {
  if (s == nullptr || s->dm == nullptr) return;
  DeviceManager_finishRobustAnalytics(s->dm);
  DeviceManager_finishEdaAnalytics(s->dm);
  DeviceManager_closeFiles(s->dm);
}

// The flag describes the sample being passed on at that moment, so the answer is of use from
// within a sample callback.
int DeviceSession_sampleFilled(const DeviceSession *s) {
  return s != nullptr && s->handler != nullptr && s->handler->filling != 0 ? 1 : 0;
}

DeviceSessionCounters DeviceSession_counters(const DeviceSession *s) {
  if (s == nullptr) return DeviceSessionCounters{};
  return s->counters;
}

// The session keeps ownership, and the next set-up releases this manager: fetch the pointer again
// after each one.
DeviceManager *DeviceSession_deviceManager(DeviceSession *s) { return s != nullptr ? s->dm : nullptr; }

PacketHandler *DeviceSession_packetHandler(DeviceSession *s) { return s != nullptr ? s->handler : nullptr; }

}  // extern "C"

// setUp gets a fresh device manager and must create every object of the sample path on it, or the
// result is TAVRIC_SESSION_NO_SET_UP. Unlike the two set-ups above, this one does not call
// RealTimeHR_keepOwnIntegrator, so that choice is left to setUp.
extern "C" int DeviceSession_setUpWith(DeviceSession *s, const char *baseFolder, DeviceSessionSetUp setUp,
                                       void *userData) {
  if (s == nullptr || baseFolder == nullptr) return TAVRIC_SESSION_NULL;
  if (!decodable(s->info)) return TAVRIC_SESSION_NO_GENERATION;
  if (setUp == nullptr) {
    // Refused as every failed set-up is: the session takes no more samples.
    s->setUp = 0;
    return TAVRIC_SESSION_NO_SET_UP;
  }
  return setUpSession(*s, baseFolder, [&](DeviceManager *dm) { setUp(userData, dm, &s->info); });
}
