// A wristband simulator: synthesises a wear period (heart beats, pulse wave,
// arm swing, skin conductance, temperature, battery, tag presses) with its
// ground truth, and encodes it in the notification packets of wristband
// generations 2, 3 and 4 as the host receives them (one prefix byte, then the
// 20-byte payload), in arrival order, with optional link faults.
//
// Everything is seeded and deterministic: the same configuration gives the
// same packets and the same truth on every machine.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tavric/packets/device_info.h"

namespace tavric::sim {

enum class Scenario { Rest, Walk, Run, Mixed };
enum class Activity { Rest, Walk, Run };

// Characteristic indices of the packet types (the host's notification
// channels), shared by every generation that has the type.
enum Characteristic : int {
  kBvp = 0,
  kEda = 1,
  kAcc = 2,
  kTemperature = 3,
  kBattery = 4,
  kTag = 5,
  kError = 6,
};

struct Interval {
  double start = 0;  // s since the recording started
  double end = 0;
};

struct Phase {
  double start = 0;  // s since the recording started
  Activity activity = Activity::Rest;
};

struct Config {
  int generation = 4;  // 2, 3 or 4
  bool eda16Hz = true;  // generation 4 only: the 16 Hz EDA format (else 4 Hz pairs)
  double durationSeconds = 120;
  Scenario scenario = Scenario::Rest;
  uint64_t seed = 1;
  double lossRate = 0;    // probability that a packet of any type is lost, 0..0.5
  double repeatRate = 0;  // probability that a packet arrives twice in a row, 0..0.5
  // Stretches with the band off the wrist, on top of the one the mixed
  // scenario has of its own.
  std::vector<Interval> offWrist;
  std::vector<double> tagTimes;  // s since the start, one tag press each
  // The wearer's activities, each from its start to the next one's (rest
  // before the first); when given it replaces the scenario's timeline, and
  // the scenario only adds its own stretch off the wrist (mixed).
  std::vector<Phase> activities;
  double startTime = 1700000000.0;  // s since 1970 of the recording start
  // First sequence numbers of the BVP, EDA and acceleration streams; a
  // negative value lets the seed choose (the wristband's counters run before
  // the host subscribes, so a stream rarely starts at 1).
  int firstSequence = -1;
  // Size of the reflected (diastolic) wave behind the dicrotic notch,
  // relative to the systolic peak; a negative value lets the seed choose
  // (0.08..0.20), as for every other trait of the wearer.
  double dicroticRatio = -1;
  // Lab-bench controls. Skin temperature held at this value, deg C, from the
  // first sample (a band that is already at skin temperature and a room that
  // does not change); a negative value lets the band warm up on the wrist and
  // cool off it.
  double skinTemperature = -1;
  // Battery level held at this fraction (0..1) over the recording, as on a
  // powered bench; a negative value lets the seed choose the start level and
  // the battery drain 4 % an hour.
  double batteryLevel = -1;
  // How much of the sensor's movement on the skin reaches the optical
  // channels: 1 for a strap worn as usual, 0 for still optics (the pulse
  // alone, whatever the arm does), values between for a tighter strap.
  double motionCoupling = 1;
  // A heart paced at this rate, beats per minute (a fixed-rate pacemaker, or
  // a pulse phantom under the band): no rise with activity, no sinus
  // arrhythmia, no beat-to-beat variation; 0 lets the wearer's heart follow
  // the activities.
  double pacedHeartRate = 0;
  // When the band settles on the wrist, s since the start (it is off before);
  // a time past the end keeps it off the wrist all along.
  double donning = 0.8;
  // Breathing at this rate, breaths per minute (4..60), whatever the
  // activity; 0 lets the activity set it (15 at rest, 20 walking, 30
  // running). Its depths: the swing of the optical baseline as a fraction of
  // the pulse amplitude, of the pulse amplitude (relative) and of the
  // inter-beat interval (relative, sinus arrhythmia); a negative depth keeps
  // the wearer's own (0.08, 0.08 and the activity's arrhythmia). The truth
  // file lists the breathing rate once a second when the rate is set (or
  // breathingTruthRows asks for it).
  double breathingRate = 0;
  double breathingBaselineDepth = -1;
  double breathingAmplitudeDepth = -1;
  double breathingIntervalDepth = -1;
  // Band shifts on the skin per minute (0: none, the default): the contact
  // changes, and the reading with it, in a step held 1-6 s or a press of
  // 0.2-0.6 s, at Poisson times; the truth lists them.
  double edaBandShiftsPerMinute = 0;
  // Writes the skin conductance truth (responses, tonic level, band shifts)
  // into the truth CSV as well; off by default, so the file stays as it was.
  bool edaTruthRows = false;
  // Lists the breathing rate in the truth CSV even when the activity sets it.
  bool breathingTruthRows = false;
};

// Returns an empty text when the configuration is usable, else why not.
std::string validate(const Config &config);

// The device record that matches the configuration's generation and EDA format.
DeviceInfo deviceInfoFor(const Config &config);

struct Packet {
  double time = 0;  // s since the start: when the wristband sent it
  int characteristic = 0;
  uint8_t size = 21;  // host array length: 21, or 22 for a tag packet
  std::array<uint8_t, 22> bytes{};  // prefix byte, 20-byte payload, [tag: one more byte]
  bool repeat = false;  // a second delivery of the packet before it
  const uint8_t *payload() const { return bytes.data() + 1; }
};

struct TimedValue {
  double time = 0;  // s since the start
  double value = 0;
};

// The truth of a recording. Times are seconds since the start; sample k of a
// signal sampled at rate r is taken at (k + 1) / r.
struct Truth {
  std::vector<TimedValue> heartRate;  // 1 Hz: instantaneous rate of the heart, beats per minute
  std::vector<double> beatTimes;      // systolic peaks
  std::vector<double> stepTimes;      // foot strikes (two per arm-swing cycle)
  std::vector<TimedValue> swingRate;  // 1 Hz: arm-swing cycles per minute (0 at rest)
  std::vector<TimedValue> breathingRate;  // 1 Hz: breaths per minute
  std::vector<TimedValue> conductance;  // at every EDA sample, microsiemens
  std::vector<TimedValue> edaResponses;   // each response: onset, amplitude (uS, its own peak)
  std::vector<TimedValue> edaTonic;       // at every EDA sample: the tonic level (uS) under the responses
  std::vector<TimedValue> edaBandShifts;  // each band shift: start, length (s)
  std::vector<TimedValue> onWrist;      // at every change, 1 on / 0 off (first entry at 0)
  std::vector<TimedValue> temperature;  // at every temperature sample, deg C
  std::vector<TimedValue> battery;      // at every battery reading, level 0..1
  std::vector<double> tagTimes;
  std::vector<TimedValue> lostPackets;      // send time, characteristic index
  // Those of lostPackets that no decoder can count: packets without a
  // sequence number (temperature, battery, tags, error reports), and those
  // of a sequenced stream lost after its last packet that arrived.
  std::vector<TimedValue> unseenLostPackets;
  std::vector<TimedValue> repeatedPackets;  // send time, characteristic index
  std::vector<Activity> activityPerSecond;  // activity of second s (from s to s + 1)
  bool onWristAt(double t) const;
  Activity activityAt(double t) const;
};

// Raw samples in the order the decoders deliver them when no packet is lost;
// the round-trip tests compare the decoded stream with these.
struct RawSignals {
  struct Pair {
    int first = 0, second = 0;
    bool operator==(const Pair &) const = default;
  };
  struct Acc {
    int x = 0, y = 0, z = 0;
    bool operator==(const Acc &) const = default;
  };
  std::vector<Pair> bvp;  // (first = red, second = green) as delivered
  std::vector<Pair> eda;  // (fast, slow)
  std::vector<Acc> acc;
  std::vector<int> temperature;  // raw, units of 0.02 K
  std::vector<int> battery;      // raw 10-bit readings, in delivery order
  std::vector<uint32_t> tags;
  // Target optical values before the wristband's delta encoding, per sample;
  // bvp differs from these only where a 7-bit delta saturated.
  std::vector<double> redTarget, greenTarget;
};

struct Stats {
  int packets = 0;  // sent by the wristband (before loss and repeats)
  int lost = 0;
  int repeated = 0;
  int lostPerType[7] = {};
  int lostUnseen = 0;          // truth.unseenLostPackets.size()
  int bvpSaturatedDeltas = 0;  // 7-bit deltas clamped by the wristband's encoder
  int accClipped = 0;          // axis values clipped to -128..127
  int edaOutOfRange = 0;       // EDA samples whose fast reading hit its limits
};

struct Recording {
  Config config;
  DeviceInfo deviceInfo{};
  std::vector<Packet> packets;  // in arrival order, link faults applied
  Truth truth;
  RawSignals raw;
  Stats stats;
};

// Synthesises and encodes one recording; config must pass validate().
Recording simulate(const Config &config);

// Packet stream file: '#' header lines (key=value: generation, versions,
// device_id, start_time, sample_rate), then one packet per line in arrival
// order: the characteristic index, then the host array in hex.
bool writePacketStream(const Recording &recording, const std::string &path, std::string *error);
struct PacketStream {
  DeviceInfo deviceInfo{};
  double startTime = 0;
  double sampleRate = 64;
  std::vector<Packet> packets;  // time is 0 (the file keeps arrival order only)
};
bool readPacketStream(const std::string &path, PacketStream *stream, std::string *error);

// Ground-truth CSV: header "time_s,kind,value", one row per truth entry.
bool writeTruthCsv(const Recording &recording, const std::string &path, std::string *error);

const char *scenarioName(Scenario scenario);
bool parseScenario(const std::string &text, Scenario *scenario);

}  // namespace tavric::sim
