// What happens between a packet handler's sample slot and the device
// manager, for every caller that wires the two: the device session and the
// JNI bridge. Each function hands a sample to the device manager and returns
// what the caller passes on, so that the callers differ only in where they
// send it. Not part of the public surface.
#ifndef TAVRIC_DEVICE_SAMPLE_WIRING_INTERNAL_H
#define TAVRIC_DEVICE_SAMPLE_WIRING_INTERNAL_H

#include <cstdint>

#include "tavric/device/device_manager.h"
#include "tavric/packets/packet_handler.h"

namespace tavric::device {

// The pair a caller wired, and the host's sample rate (BVP samples per
// second, 1…1024). Either pointer may be null: without a device manager a
// sample goes nowhere; without a packet handler no sample counts as made up.
struct SampleWiring {
  DeviceManager *dm;
  const PacketHandler *handler;
  double sampleRate;
};

// A sample the device manager took (`taken` false, and nothing else set,
// without one): its value in the unit each function names and its timestamp
// (s since 1970) on the signal's own clock.
struct WiredSample {
  bool taken;
  float value;
  double timestamp;
};

// The on-wrist state (0 off, 1 on) a conductance left in the device manager;
// `changed` when it differs from the state before.
struct OnWristChange {
  bool changed;
  int state;
};

// A tag press: `datable` once the BVP clock has a time, which it then bears.
struct WiredTag {
  bool datable;
  double timestamp;
};

// The on-wrist state (0 off, 1 on) that follows `state` after conductance g
// (µS): one threshold at 0.015 in single precision, no hysteresis, NaN
// changes nothing.
int onWristStateAfter(int state, float g);

// value: BVP in the optical sensor's counts after filtering, NaN before a
// recording set-up.
WiredSample wireBvp(const SampleWiring &w, int first, int second);
// value: skin conductance, µS. The on-wrist state is left as it was: the
// caller passes the sample on, then calls wireOnWrist with its value, so that
// whoever reads the device manager meanwhile sees the state before it.
WiredSample wireGsr(const SampleWiring &w, uint16_t first, uint16_t second);
// Applies onWristStateAfter to the device manager's state (nothing changes
// without a device manager).
OnWristChange wireOnWrist(const SampleWiring &w, float g);
// value: unused (the axes are passed on as given, raw signed counts).
WiredSample wireAcc(const SampleWiring &w, int x, int y, int z);
// value: °C from the sensor's raw reading.
WiredSample wireTemperature(const SampleWiring &w, int raw);
// value: battery level, 0…1.
WiredSample wireBattery(const SampleWiring &w, uint16_t raw);
WiredTag wireTag(const SampleWiring &w);

}  // namespace tavric::device

#endif
