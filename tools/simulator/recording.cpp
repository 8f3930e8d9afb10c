// Assembles a recording: the wearer's signals, the wristband's encoding of
// each stream into packets, their arrival order and the link's faults.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

#include "tools/simulator/front_end.h"
#include "tools/simulator/packet_encoders.h"
#include "tools/simulator/physiology.h"
#include "tools/simulator/simulator.h"

namespace tavric::sim {
namespace {

constexpr int kBvpModulusDelta = 63;  // 6-bit sequence numbers of generations 3 and 4
constexpr int kModulus8 = 255;

// The first sequence number of a stream, in 1..modulus and never 0. A configured number is wrapped
// into that range: 200 with modulus 63 gives 199 % 63 + 1 = 11. A drawn number advances rng, a
// configured one does not.
int firstSequenceFor(const Config &c, std::mt19937_64 &rng, int modulus) {
  if (c.firstSequence > 0) return (c.firstSequence - 1) % modulus + 1;
  return std::uniform_int_distribution<int>(1, modulus)(rng);
}

// Cuts the optical signals into packets of 4 sample pairs (generation 2) or 11 (generations 3 and
// 4). Samples left over at the end that do not fill a packet are dropped from raw and targets too,
// so those lists match the packets sent.
void encodeBvp(const Config &c, const Body &body, Recording &r, std::vector<Packet> &out, int sequence) {
  const size_t n = body.greenOptical.size();
  if (c.generation == 2) {
    // Absolute 16-bit readings around each channel's working level.
    for (size_t p = 0; p + 4 <= n; p += 4) {
      std::array<RawSignals::Pair, 4> s;
      for (size_t j = 0; j < 4; ++j) {
        // In a pair, first is red and second is green. raw.bvp keeps the rounded, clamped reading,
        // the target lists the level before rounding and clamping.
        s[j].first = static_cast<int>(std::clamp(std::lround(18000 + body.redOptical[p + j]), 0L, 32767L));
        s[j].second = static_cast<int>(std::clamp(std::lround(24000 + body.greenOptical[p + j]), 0L, 32767L));
        r.raw.bvp.push_back(s[j]);
        r.raw.redTarget.push_back(18000 + body.redOptical[p + j]);
        r.raw.greenTarget.push_back(24000 + body.greenOptical[p + j]);
      }
      // Sample k is taken at (k + 1) / 64, so a packet is stamped with the time of its last
      // sample: the first one, samples 0 to 3, at 4 / 64 = 0.0625 s.
      out.push_back(hostPacket(kBvp, encodeBvpWords(s, sequence), static_cast<double>(p + 4) / kBvpRate));
      sequence = nextSequence(sequence, kModulus8);
    }
    return;
  }
  // Generations 3 and 4 send differences; the running sums start at 0 with
  // the stream, so the channels are expressed relative to their first sample.
  DeltaCoder red, green;
  for (size_t p = 0; p + 11 <= n; p += 11) {
    std::array<int, 22> deltas;
    for (size_t j = 0; j < 11; ++j) {
      const double rt = body.redOptical[p + j] - body.redOptical[0];
      const double gt = body.greenOptical[p + j] - body.greenOptical[0];
      // Green comes before red in the packet, though raw.bvp stores red first. Each coder is given
      // the level, not the difference, and both must have advanced before their sums are stored
      // below.
      deltas[2 * j] = green.next(std::lround(gt));
      deltas[2 * j + 1] = red.next(std::lround(rt));
      r.raw.bvp.push_back({red.sum(), green.sum()});
      r.raw.redTarget.push_back(rt);
      r.raw.greenTarget.push_back(gt);
    }
    out.push_back(hostPacket(kBvp, encodeBvpDeltas(deltas, sequence), static_cast<double>(p + 11) / kBvpRate));
    sequence = nextSequence(sequence, kBvpModulusDelta);
  }
  r.stats.bvpSaturatedDeltas = red.saturated() + green.saturated();
}

// Packs wrist force into packets of 6 three-axis samples, taking every second entry of the 64 Hz
// grid. As with the optical stream, an incomplete last packet is left out.
void encodeAccStream(const Body &body, Recording &r, std::vector<Packet> &out, int sequence) {
  // Acceleration sample j is taken with optical sample 2j + 1, at (j + 1) / 32.
  const size_t count = body.force.size() / 2;
  for (size_t p = 0; p + 6 <= count; p += 6) {
    std::array<RawSignals::Acc, 6> s;
    for (size_t j = 0; j < 6; ++j) {
      const auto &f = body.force[2 * (p + j) + 1];
      int v[3];
      for (size_t a = 0; a < 3; ++a) {
        const long counts = std::lround(f[a] * kCountsPerG);
        // Clipping is counted per axis, so one sample can add up to three. The range is lopsided:
        // -2 g gives -128 and fits, +2 g gives 128, which is counted and sent as 127.
        if (counts < -128 || counts > 127) ++r.stats.accClipped;
        v[a] = static_cast<int>(std::clamp(counts, -128L, 127L));
      }
      s[j] = {v[0], v[1], v[2]};
      r.raw.acc.push_back(s[j]);
    }
    out.push_back(hostPacket(kAcc, encodeAcc(s, sequence), static_cast<double>(p + 6) / kAccRate));
    sequence = nextSequence(sequence, kModulus8);
  }
}

// Produces the EDA packets in one of two layouts: six pairs per packet at 4 Hz, or twelve words
// per packet at 16 Hz. Both share the same readings and truth, computed for the whole recording
// before the first packet is built.
void encodeEda(const Config &c, const Body &body, Recording &r, std::vector<Packet> &out, int sequence) {
  if (c.generation == 2) return;  // no EDA sensor
  const bool words = c.generation == 4 && c.eda16Hz;
  const double rate = words ? 16.0 : 4.0;
  const int available = static_cast<int>(std::floor(c.durationSeconds * rate));
  // Whole packets only: the first 16 Hz packet carries 11 samples (its first
  // word sets the offset setting absolutely and takes two words), later ones 12.
  int count;
  // For 10 s at 16 Hz, 160 samples are available and 11 + 149 / 12 * 12 = 155 are used; at 4 Hz,
  // 36 of 40. The integer divisions round down to whole packets.
  if (words) count = available < 11 ? 0 : 11 + (available - 11) / 12 * 12;
  else count = available / 6 * 6;
  const std::vector<double> conductance = skinConductance(c, body, rate, count, &r.truth);
  const EdaReadings readings = edaReadings(c, conductance, streamSeed(c.seed, 11));
  r.stats.edaOutOfRange = readings.outOfRange;
  for (int k = 0; k < count; ++k) r.truth.conductance.push_back({(k + 1) / rate, conductance[static_cast<size_t>(k)]});
  r.raw.eda = readings.pairs;
  if (!words) {
    for (int p = 0; p + 6 <= count; p += 6) {
      out.push_back(hostPacket(kEda, encodeEdaPairs(std::span<const RawSignals::Pair, 6>(&readings.pairs[static_cast<size_t>(p)], 6), sequence),
                               (p + 6) / rate));
      sequence = nextSequence(sequence, kModulus8);
    }
    return;
  }
  // k counts the samples consumed so far; slow is the offset setting of the latest one, against
  // which the next word's change is judged.
  int k = 0, slow = 0;
  while (k < count) {
    std::array<uint16_t, 12> w{};
    size_t used = 0;
    if (k == 0) {
      const RawSignals::Pair &s = readings.pairs[0];
      // The code sits in the bits from 10 up, right above the reading, so s.first must stay below
      // 1024 or it would alter the code.
      w[0] = static_cast<uint16_t>((3u << 10) | static_cast<unsigned>(s.first));
      w[1] = static_cast<uint16_t>(s.second + 9);
      slow = s.second;
      used = 2;
      ++k;
    }
    // Fills the words still free: 10 after the two-word opening sample, 12 otherwise. Because
    // count is 11 plus a multiple of 12, k cannot run past the readings here.
    for (; used < 12; ++used, ++k) {
      const RawSignals::Pair &s = readings.pairs[static_cast<size_t>(k)];
      // Code 1 means the setting rose, 2 that it fell, 0 that it stayed. The size of the change is
      // not sent, so a jump of two would look the same as a step of one.
      const unsigned code = s.second > slow ? 1u : s.second < slow ? 2u : 0u;
      slow = s.second;
      w[used] = static_cast<uint16_t>((code << 10) | static_cast<unsigned>(s.first));
    }
    // k already points past the last sample packed, so k / rate is that sample's time: 11 / 16 =
    // 0.6875 s for the first packet.
    out.push_back(hostPacket(kEda, encodeEdaWords(w, sequence), k / rate));
    sequence = nextSequence(sequence, kModulus8);
  }
}

// Sends 8 readings per packet, one packet every 2 s. Unlike the optical, EDA and acceleration
// streams it takes no sequence number, which is why a lost temperature packet counts as unseen in
// simulate.
void encodeTemperatureStream(const Config &c, const Body &body, Recording &r, std::vector<Packet> &out) {
  const int count = static_cast<int>(std::floor(c.durationSeconds * kTemperatureRate)) / 8 * 8;
  const std::vector<double> celsius = skinTemperature(c, body, count);
  for (int p = 0; p < count; p += 8) {
    std::array<int, 8> raw;
    for (int j = 0; j < 8; ++j) {
      raw[static_cast<size_t>(j)] = temperatureRaw(celsius[static_cast<size_t>(p + j)]);
      r.raw.temperature.push_back(raw[static_cast<size_t>(j)]);
      // Truth keeps the modelled temperature; the encoded reading goes to raw alone.
      r.truth.temperature.push_back({(p + j + 1) / kTemperatureRate, celsius[static_cast<size_t>(p + j)]});
    }
    out.push_back(hostPacket(kTemperature, encodeTemperature(raw), (p + 8) / kTemperatureRate));
  }
}

void encodeBatteryStream(const Config &c, Recording &r, std::vector<Packet> &out) {
  // A reading every 20 s. The first battery packet after a subscription only
  // counts for its fourteenth reading, so the wristband sends the current
  // reading there; later packets carry the fourteen readings since.
  const int available = static_cast<int>(std::floor(c.durationSeconds / kBatteryPeriod));
  if (available < 1) return;
  // One reading for the opening packet plus whole groups of fourteen. A 600 s recording has 30
  // readings available and uses 1 + 29 / 14 * 14 = 29, in packets at 20, 300 and 580 s.
  const int count = 1 + (available - 1) / 14 * 14;
  const std::vector<double> levels = batteryLevels(c, count);
  std::vector<int> raw(static_cast<size_t>(count));
  for (int j = 0; j < count; ++j) {
    raw[static_cast<size_t>(j)] = batteryRaw(c.generation, levels[static_cast<size_t>(j)]);
    r.raw.battery.push_back(raw[static_cast<size_t>(j)]);
    // Truth holds the level converted back from the raw reading, not the modelled level, so it
    // already includes the encoding's rounding.
    r.truth.battery.push_back({kBatteryPeriod * (j + 1), batteryLevelOfRaw(c.generation, raw[static_cast<size_t>(j)])});
  }
  std::array<int, 16> first{};
  first.fill(raw[0]);
  // A packet has 16 words but only the first 14 carry readings; the last two are zero here as in
  // the later packets.
  first[14] = first[15] = 0;
  out.push_back(hostPacket(kBattery, encodeBattery(first), kBatteryPeriod));
  for (int j = 1; j + 14 <= count; j += 14) {
    std::array<int, 16> words{};
    for (int i = 0; i < 14; ++i) words[static_cast<size_t>(i)] = raw[static_cast<size_t>(j + i)];
    out.push_back(hostPacket(kBattery, encodeBattery(words), kBatteryPeriod * (j + 14)));
  }
}

// Derives the reference signals from the body model alone, so link faults have no effect on them.
void buildTruth(const Config &c, const Body &body, Recording &r) {
  Truth &t = r.truth;
  for (int s = 1; s <= static_cast<int>(std::floor(c.durationSeconds)); ++s) {
    // Time s falls on grid index 64 s - 1, so second 1 reads index 63. The minimum keeps the last
    // second inside the grid.
    const auto k = static_cast<size_t>(std::min<double>(s * kBvpRate - 1, static_cast<double>(body.heartRate.size() - 1)));
    t.heartRate.push_back({static_cast<double>(s), body.heartRate[k]});
    t.breathingRate.push_back({static_cast<double>(s), body.breathingRate[k]});
  }
  for (double b : body.beatTimes) {
    // Beats past the end of the recording are left out; the step times below are copied whole.
    if (b <= c.durationSeconds) t.beatTimes.push_back(b);
  }
  t.stepTimes = body.stepTimes;
  // Swing rates are stamped from second 0, heart and breathing rates from second 1. The index is
  // not clamped, so swingPerMinute needs an entry for each whole second.
  for (size_t s = 0; s < static_cast<size_t>(std::floor(c.durationSeconds)); ++s)
    t.swingRate.push_back({static_cast<double>(s), body.swingPerMinute[s]});
  t.activityPerSecond = body.activityPerSecond;
  // The wearer starts as off the wrist, and the state turns to 1 only where an off-wrist interval
  // ends. With [0, 5) and [100, 160) the list becomes 0 at 0 s, 1 at 5 s, 0 at 100 s and 1 at 160
  // s.
  std::vector<TimedValue> changes = {{0.0, 0.0}};
  for (const Interval &i : body.offWrist) {
    if (i.start > 0) changes.push_back({i.start, 0.0});
    changes.push_back({i.end, 1.0});
  }
  std::stable_sort(changes.begin(), changes.end(), [](const TimedValue &a, const TimedValue &b) { return a.time < b.time; });
  for (const TimedValue &ch : changes) {
    // Entries that repeat the current state are dropped, so neighbouring entries of onWrist differ
    // in value.
    if (t.onWrist.empty() || t.onWrist.back().value != ch.value) t.onWrist.push_back(ch);
  }
}

}  // namespace

// The state set by the latest change at or before t; a change counts from its own instant. The
// early exit relies on onWrist being in time order. Before the first change, or with no changes,
// the answer is off the wrist.
bool Truth::onWristAt(double t) const {
  double state = 0;
  for (const TimedValue &ch : onWrist) {
    if (ch.time > t) break;
    state = ch.value;
  }
  return state != 0;
}

Activity Truth::activityAt(double t) const {
  // A negative t must be caught before the cast below, since converting it to an unsigned type is
  // undefined.
  if (activityPerSecond.empty() || t < 0) return Activity::Rest;
  // Truncation picks the second that contains t, so 12.7 reads entry 12; times past the end get
  // the last entry.
  const auto s = std::min(static_cast<size_t>(t), activityPerSecond.size() - 1);
  return activityPerSecond[s];
}

// parseScenario compares against these same strings, so changing one here changes what it accepts.
const char *scenarioName(Scenario s) {
  switch (s) {
    case Scenario::Rest:
      return "rest";
    case Scenario::Walk:
      return "walk";
    case Scenario::Run:
      return "run";
    case Scenario::Mixed:
      return "mixed";
  }
  return "?";
}

// Matches exactly, including case, and leaves *scenario untouched when nothing fits. A new
// scenario has to be added to this list as well as to scenarioName.
bool parseScenario(const std::string &text, Scenario *scenario) {
  for (Scenario s : {Scenario::Rest, Scenario::Walk, Scenario::Run, Scenario::Mixed}) {
    if (text == scenarioName(s)) {
      *scenario = s;
      return true;
    }
  }
  return false;
}

// Returns the first problem found, or an empty string when the configuration is accepted. The
// isfinite tests are needed because a NaN compares false with everything and would pass the range
// checks.
std::string validate(const Config &c) {
  char why[160];
  if (c.generation < 2 || c.generation > 4) return "generation must be 2, 3 or 4";
  if (!std::isfinite(c.durationSeconds) || c.durationSeconds < 1 || c.durationSeconds > 86400)
    return "duration must be between 1 and 86400 seconds";
  if (!std::isfinite(c.lossRate) || c.lossRate < 0 || c.lossRate > 0.5) return "loss rate must be between 0 and 0.5";
  if (!std::isfinite(c.repeatRate) || c.repeatRate < 0 || c.repeatRate > 0.5)
    return "repeat rate must be between 0 and 0.5";
  if (!std::isfinite(c.startTime) || c.startTime < 0 || c.startTime > 4e9)
    return "start time must be seconds since 1970, between 0 and 4e9";
  // -1 asks for a random start. Values up to 255 are accepted for every stream; firstSequenceFor
  // wraps them where the modulus is 63.
  if (c.firstSequence != -1 && (c.firstSequence < 1 || c.firstSequence > 255))
    return "first sequence number must be between 1 and 255";
  if (!std::isfinite(c.skinTemperature) || c.skinTemperature > 45) return "skin temperature must be at most 45 deg C";
  if (!std::isfinite(c.batteryLevel) || c.batteryLevel > 1) return "battery level must be between 0 and 1";
  if (!std::isfinite(c.motionCoupling) || c.motionCoupling < 0 || c.motionCoupling > 2)
    return "motion coupling must be between 0 and 2";
  if (!std::isfinite(c.donning) || c.donning < 0 || c.donning > 86400)
    return "donning time must be between 0 and 86400 seconds";
  if (!std::isfinite(c.pacedHeartRate) || (c.pacedHeartRate != 0 && (c.pacedHeartRate < 30 || c.pacedHeartRate > 200)))
    return "paced heart rate must be 0 (none) or between 30 and 200 beats per minute";
  if (!std::isfinite(c.breathingRate) || (c.breathingRate != 0 && (c.breathingRate < 4 || c.breathingRate > 60)))
    return "breathing rate must be 0 (the activity's) or between 4 and 60 breaths per minute";
  for (double depth : {c.breathingBaselineDepth, c.breathingAmplitudeDepth, c.breathingIntervalDepth}) {
    if (!std::isfinite(depth) || depth > 0.5)
      return "a breathing depth must be at most 0.5 (negative: the wearer's own)";
  }
  for (const Interval &i : c.offWrist) {
    if (!std::isfinite(i.start) || !std::isfinite(i.end) || i.start < 1 || i.end <= i.start || i.end > c.durationSeconds) {
      std::snprintf(why, sizeof why, "off-wrist stretch %g:%g must start after 1 s, have a positive length and end by %g s",
                    i.start, i.end - i.start, c.durationSeconds);
      // The return type is std::string, so the text is copied out before the local buffer goes
      // away.
      return why;
    }
  }
  for (size_t i = 0; i < c.activities.size(); ++i) {
    const double s = c.activities[i].start;
    // Two activities may start at the same time, but none at the very end of the recording; a tag,
    // checked below, may fall exactly there.
    if (!std::isfinite(s) || s < 0 || s >= c.durationSeconds || (i > 0 && s < c.activities[i - 1].start)) {
      std::snprintf(why, sizeof why, "activity start %g must lie within the recording (0..%g s), in order", s,
                    c.durationSeconds);
      return why;
    }
  }
  for (double t : c.tagTimes) {
    if (!std::isfinite(t) || t < 0 || t > c.durationSeconds) {
      std::snprintf(why, sizeof why, "tag time %g must lie within the recording (0..%g s)", t, c.durationSeconds);
      return why;
    }
  }
  return {};
}

// Describes a made-up device whose version fields agree with the packet formats chosen above.
// Fields a branch does not set, such as version4 to version6 for generation 2, stay zero from the
// initialisation.
DeviceInfo deviceInfoFor(const Config &c) {
  DeviceInfo info{};
  const char *id = c.generation == 2 ? "7C2A02" : c.generation == 3 ? "7C2A03" : "7C2A04";
  std::snprintf(info.deviceId, sizeof info.deviceId, "%s", id);
  info.generation = c.generation;
  info.version1 = 1;
  if (c.generation == 2) {
    info.version2 = 1;
    info.version3 = 1;
  } else if (c.generation == 3) {
    // Revision 2: BVP packets are decoded, and the EDA calibration is the
    // offset matrix of the revisions other than 3 and 4.
    info.version2 = 2;
    info.version3 = 0;
    info.version4 = 1;
    info.version5 = 1;
    info.version6 = 200;
  } else {
    info.version2 = 5;
    info.version3 = 3;
    info.version4 = 1;
    info.version5 = 2;
    // This has to follow the same eda16Hz switch as encodeEda, or the header would announce a
    // different EDA layout from the one the packets carry.
    info.version6 = c.eda16Hz ? 330 : 317;  // firmware 318 and later sends EDA at 16 Hz
  }
  return info;
}

// Runs the whole simulation: body model, stream encoders, time ordering, truth, then link faults.
// It does not call validate, so the configuration should have passed that first. Random numbers
// come from streams derived from c.seed.
Recording simulate(const Config &c) {
  Recording r;
  r.config = c;
  r.deviceInfo = deviceInfoFor(c);
  const Body body = synthesizeBody(c);
  std::mt19937_64 sequences(streamSeed(c.seed, 10));
  // These three draws share one generator, so their order decides which stream gets which number;
  // reordering them changes the recordings of existing seeds.
  const int bvpFirst = firstSequenceFor(c, sequences, c.generation == 2 ? kModulus8 : kBvpModulusDelta);
  const int edaFirst = firstSequenceFor(c, sequences, kModulus8);
  const int accFirst = firstSequenceFor(c, sequences, kModulus8);

  std::vector<Packet> sent;
  encodeBvp(c, body, r, sent, bvpFirst);
  encodeEda(c, body, r, sent, edaFirst);
  encodeAccStream(body, r, sent, accFirst);
  encodeTemperatureStream(c, body, r, sent);
  encodeBatteryStream(c, r, sent);
  uint32_t tagCount = 0;
  for (double t : c.tagTimes) {
    // Tags are numbered from 1 in the order they are configured, which need not be time order.
    sent.push_back(hostPacket(kTag, encodeTag(++tagCount), t));
    r.raw.tags.push_back(tagCount);
    r.truth.tagTimes.push_back(t);
  }
  // The sort is stable, so packets with equal times keep the order of the calls above. In
  // generation 2 the first acceleration packet and the third BVP packet both fall at 0.1875 s, and
  // BVP goes first.
  std::stable_sort(sent.begin(), sent.end(), [](const Packet &a, const Packet &b) { return a.time < b.time; });
  buildTruth(c, body, r);

  // Link faults. The first packet of each stream always arrives: the
  // decoders take it as the reference of their sequence checks.
  std::mt19937_64 link(streamSeed(c.seed, 12));
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // Indexed by characteristic, so a packet type numbered 7 or more would need larger arrays.
  bool seen[7] = {};
  double lastArrived[7] = {};
  r.stats.packets = static_cast<int>(sent.size());
  for (const Packet &p : sent) {
    // Both numbers are drawn for each packet before either is used. Changing the loss rate
    // therefore leaves the repeat draws of later packets as they were.
    const double lossDraw = unit(link), repeatDraw = unit(link);
    const auto type = static_cast<size_t>(p.characteristic);
    if (seen[type] && lossDraw < c.lossRate) {
      ++r.stats.lost;
      ++r.stats.lostPerType[type];
      r.truth.lostPackets.push_back({p.time, static_cast<double>(p.characteristic)});
      continue;
    }
    seen[type] = true;
    r.packets.push_back(p);
    lastArrived[type] = p.time;
    // The copy directly follows its original with the same time and bytes; only the repeat flag
    // differs. A lost packet never gets here, so it cannot be repeated.
    if (repeatDraw < c.repeatRate) {
      Packet again = p;
      again.repeat = true;
      r.packets.push_back(again);
      ++r.stats.repeated;
      r.truth.repeatedPackets.push_back({p.time, static_cast<double>(p.characteristic)});
    }
  }
  // A decoder counts a stream's losses from the gap in the sequence numbers
  // the next packet that arrives shows.
  for (const TimedValue &lost : r.truth.lostPackets) {
    const auto type = static_cast<size_t>(lost.value);
    const bool sequenced = type == kBvp || type == kEda || type == kAcc;
    // A later arrival in the same stream reveals a loss. If EDA packets at 9 and 12 s are lost and
    // the last to arrive is at 10.5 s, the first shows as a gap and the second stays unseen. This
    // needs the final lastArrived, hence the separate pass.
    if (!sequenced || lost.time > lastArrived[type]) r.truth.unseenLostPackets.push_back(lost);
  }
  r.stats.lostUnseen = static_cast<int>(r.truth.unseenLostPackets.size());
  return r;
}

}  // namespace tavric::sim
