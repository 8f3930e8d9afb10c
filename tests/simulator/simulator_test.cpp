// The simulator against the library's decoders and calibration (its encoding
// and its inversion of the conductance conversion), and its ground truth
// against the signals it generates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "tests/platform/log_capture.h"
#include "tavric/calibration/conductance.h"
#include "tavric/packets/packet_handler.h"
#include "tools/simulator/packet_encoders.h"
#include "tools/simulator/simulator.h"
#include "tools/simulator/simulator_c.h"

namespace {

using namespace tavric::sim;

struct Decoded {
  std::vector<RawSignals::Pair> bvp, eda;
  std::vector<RawSignals::Acc> acc;
  std::vector<int> temperature, battery;
  std::vector<uint32_t> tags;
  std::vector<Payload> errors;
};

Decoded *of(void *u) { return static_cast<Decoded *>(u); }

// Runs packets through a fresh packet handler set up with the device record.
Decoded decode(const DeviceInfo &info, const std::vector<Packet> &packets) {
  Decoded d;
  PacketHandler *h = nullptr;
  PacketHandler_init(&h);
  PacketHandler_setDeviceInfo(h, &info);
  h->userData = &d;
  h->addSampleToBvp = [](void *u, int a, int b) { of(u)->bvp.push_back({a, b}); };
  h->addSampleToGsr = [](void *u, uint16_t a, uint16_t b) { of(u)->eda.push_back({a, b}); };
  h->addSampleToAcc = [](void *u, int x, int y, int z) { of(u)->acc.push_back({x, y, z}); };
  h->addSampleToBattery = [](void *u, uint16_t r) { of(u)->battery.push_back(r); };
  h->addSampleToSt = [](void *u, int r) { of(u)->temperature.push_back(r); };
  h->addSampleToTag = [](void *u, uint32_t w) { of(u)->tags.push_back(w); };
  h->logErrorPacketFromDevice = [](void *u, const uint8_t *p) {
    Payload copy;
    std::copy(p, p + copy.size(), copy.begin());
    of(u)->errors.push_back(copy);
  };
  for (const Packet &p : packets) PacketHandler_handlePacket(h, p.payload(), p.characteristic);
  PacketHandler_dealloc(h);
  return d;
}

struct Variant {
  const char *name;
  int generation;
  bool eda16Hz;
};
const Variant kVariants[] = {{"generation 2", 2, false},
                             {"generation 3", 3, false},
                             {"generation 4, EDA 16 Hz", 4, true},
                             {"generation 4, EDA 4 Hz", 4, false}};

Config configFor(const Variant &v, Scenario s, double seconds) {
  Config c;
  c.generation = v.generation;
  c.eda16Hz = v.eda16Hz;
  c.scenario = s;
  c.durationSeconds = seconds;
  c.seed = 11;
  return c;
}

// Every packet type of every generation decodes to the samples the simulator
// meant to send. The mixed scenario brings motion, an off-wrist stretch (EDA
// offset-setting changes), and sequence numbers that wrap within the run.
TEST(SimulatorRoundTrip, EveryPacketTypeDecodesToTheEncodedSamples) {
  for (const Variant &v : kVariants) {
    SCOPED_TRACE(v.name);
    Config c = configFor(v, Scenario::Mixed, 420);
    c.tagTimes = {12.5, 200.25};
    c.firstSequence = 250;
    const Recording r = simulate(c);
    ASSERT_EQ(validate(c), "");
    const Decoded d = decode(r.deviceInfo, r.packets);
    EXPECT_GT(r.raw.bvp.size(), 420u * 64 - 64);
    EXPECT_EQ(d.bvp, r.raw.bvp);
    EXPECT_EQ(d.acc, r.raw.acc);
    EXPECT_EQ(d.eda, r.raw.eda);
    EXPECT_EQ(d.temperature, r.raw.temperature);
    EXPECT_EQ(d.battery, r.raw.battery);
    EXPECT_EQ(d.tags, r.raw.tags);
    EXPECT_EQ(r.raw.eda.empty(), v.generation == 2);
    // The offset setting moves during the run, so the relative codes of the
    // 16 Hz format (and the absolute one of its first packet) are exercised.
    if (v.generation == 4) {
      const auto [lo, hi] = std::minmax_element(r.raw.eda.begin(), r.raw.eda.end(),
                                                [](const auto &a, const auto &b) { return a.second < b.second; });
      EXPECT_LT(lo->second, hi->second);
    }
  }
}

TEST(SimulatorRoundTrip, ErrorReportPassesThroughUnchanged) {
  const Payload p = encodeError(0x17, 0xA1B2C3D4u);
  Config c;
  const Decoded d = decode(deviceInfoFor(c), {hostPacket(kError, p, 0)});
  ASSERT_EQ(d.errors.size(), 1u);
  EXPECT_EQ(d.errors[0], p);
}

TEST(SimulatorRoundTrip, DeviceRecordSelectsTheFormats) {
  Config c;
  c.generation = 4;
  c.eda16Hz = true;
  EXPECT_EQ(deviceInfoFor(c).version5, 2);
  EXPECT_GT(deviceInfoFor(c).version6, 317);
  c.eda16Hz = false;
  EXPECT_LE(deviceInfoFor(c).version6, 317);
  c.generation = 3;
  const DeviceInfo brio = deviceInfoFor(c);
  EXPECT_TRUE(brio.version2 == 2 || brio.version3 >= 2) << "generation-3 BVP packets must be decoded";
  EXPECT_NE(brio.version2, 3);
  EXPECT_NE(brio.version2, 4);
}

// Lost packets are refilled by the decoders and a repeated packet is
// delivered twice, so each sequenced stream has exactly the samples of the
// packets sent plus those of the repeats; samples of packets that arrived
// keep their values and positions.
TEST(SimulatorRoundTrip, LinkFaultsLeaveTheSequencedTimelinesInStep) {
  for (const Variant &v : kVariants) {
    SCOPED_TRACE(v.name);
    Config c = configFor(v, Scenario::Walk, 240);
    c.lossRate = 0.1;
    c.repeatRate = 0.01;
    const Recording r = simulate(c);
    ASSERT_GT(r.stats.lost, 100);
    ASSERT_GT(r.stats.repeated, 0);
    tavric_test::captureMessages();  // the decoders report every gap
    const Decoded d = decode(r.deviceInfo, r.packets);
    tavric_test::capturedMessages();
    // Packet p of a stream with n samples per packet was sent at n (p + 1) /
    // rate; fillers take the place of lost packets and a repeat is delivered
    // again, so it decodes at n p plus n per earlier repeat. Packets lost at
    // the very end have nothing after them to be filled from.
    struct Stream {
      int characteristic;
      double rate;
      size_t perPacket;
      size_t decoded;
    };
    const bool words = v.generation == 4 && v.eda16Hz;
    std::vector<Stream> streams = {{kBvp, 64.0, v.generation == 2 ? 4u : 11u, d.bvp.size()},
                                   {kAcc, 32.0, 6u, d.acc.size()}};
    if (v.generation != 2) streams.push_back({kEda, words ? 16.0 : 4.0, words ? 12u : 6u, d.eda.size()});
    size_t checked = 0;
    for (const Stream &st : streams) {
      SCOPED_TRACE(st.characteristic);
      size_t shift = 0, end = 0;
      for (const Packet &p : r.packets) {
        if (p.characteristic != st.characteristic) continue;
        // The wristband sends a packet with its last sample; the first 16 Hz
        // EDA packet holds one sample fewer than the others.
        const auto last = static_cast<size_t>(std::lround(p.time * st.rate));
        const size_t count = words && st.characteristic == kEda && last == 11 ? 11 : st.perPacket;
        const size_t first = last - count;
        if (p.repeat) shift += count;
        end = last + shift;
        if (st.characteristic != kAcc) continue;
        for (size_t j = 0; j < 6; ++j, ++checked) {
          ASSERT_LT(first + shift + j, d.acc.size());
          ASSERT_EQ(d.acc[first + shift + j], r.raw.acc[first + j]) << "sample " << first + j;
        }
      }
      EXPECT_EQ(st.decoded, end);
    }
    EXPECT_GT(checked, 5000u);
  }
}

TEST(Simulator, SameSeedSameRecordingOtherSeedOtherRecording) {
  Config c = configFor(kVariants[2], Scenario::Mixed, 60);
  c.lossRate = 0.05;
  const Recording a = simulate(c), b = simulate(c);
  ASSERT_EQ(a.packets.size(), b.packets.size());
  for (size_t i = 0; i < a.packets.size(); ++i) ASSERT_EQ(a.packets[i].bytes, b.packets[i].bytes) << i;
  c.seed += 1;
  const Recording other = simulate(c);
  EXPECT_NE(other.truth.beatTimes, a.truth.beatTimes);
}

// The simulator's raw EDA pairs are the inverse of the library's conversion:
// fed through the calibration in order, they give back the intended
// conductance. Generation 4 measures against the first sample, which the
// simulator takes with open electrodes.
TEST(SimulatorGroundTruth, RawEdaPairsCalibrateToTheIntendedConductance) {
  for (const Variant &v : {kVariants[1], kVariants[2], kVariants[3]}) {
    SCOPED_TRACE(v.name);
    Config c = configFor(v, Scenario::Mixed, 300);
    const Recording r = simulate(c);
    ASSERT_EQ(r.raw.eda.size(), r.truth.conductance.size());
    ConductanceState state{};
    state.rowSelector = TAVRIC_CONDUCTANCE_DEFAULT_ROW_SELECTOR;
    double worst = 0, sum = 0;
    int compared = 0;
    for (size_t k = 0; k < r.raw.eda.size(); ++k) {
      const auto &p = r.raw.eda[k];
      const double g = v.generation == 4
                           ? getConductanceCora(&state, p.first, static_cast<uint16_t>(p.second), &r.deviceInfo)
                           : getPositiveConductance(&state, getConductanceBrio(&state, p.first,
                                                                                static_cast<uint16_t>(p.second),
                                                                                &r.deviceInfo));
      const double truth = r.truth.conductance[k].value;
      if (truth < 0.2) continue;
      const double rel = std::abs(g - truth) / truth;
      worst = std::max(worst, rel);
      sum += rel;
      ++compared;
    }
    ASSERT_GT(compared, 500);
    EXPECT_LT(worst, 0.01);
    EXPECT_LT(sum / compared, 0.002);
    EXPECT_EQ(r.stats.edaOutOfRange, 0);
  }
}

// The heart rate in the truth is the rate of the beats, and the beats are
// where the pulse wave peaks (the optical signal dips) in the green channel.
TEST(SimulatorGroundTruth, HeartRateAndBeatsAreThoseOfTheOpticalSignal) {
  for (Scenario s : {Scenario::Rest, Scenario::Walk}) {
    SCOPED_TRACE(scenarioName(s));
    const Recording r = simulate(configFor(kVariants[2], s, 120));
    const auto &beats = r.truth.beatTimes;
    for (double start = 5; start + 10 <= 115; start += 10) {
      std::vector<double> in;
      for (double b : beats)
        if (b >= start && b < start + 10) in.push_back(b);
      ASSERT_GE(in.size(), 5u);
      const double beatRate = 60.0 * static_cast<double>(in.size() - 1) / (in.back() - in.front());
      double truthRate = 0;
      int n = 0;
      for (const TimedValue &h : r.truth.heartRate)
        if (h.time >= start && h.time <= start + 10) truthRate += h.value, ++n;
      EXPECT_NEAR(beatRate, truthRate / n, 4.0) << "window at " << start << " s";
    }
    if (s != Scenario::Rest) continue;
    // At rest the deepest point of the green signal within 0.15 s of a beat
    // lies within 2 samples of it.
    const auto &g = r.raw.greenTarget;
    int near = 0, total = 0;
    for (double b : beats) {
      if (b < 3 || b > 115) continue;
      const long centre = std::lround(b * 64) - 1;
      long best = centre;
      for (long k = centre - 10; k <= centre + 10; ++k)
        if (g[static_cast<size_t>(k)] < g[static_cast<size_t>(best)]) best = k;
      near += std::abs(best - centre) <= 2;
      ++total;
    }
    EXPECT_GE(near, total * 97 / 100) << near << " of " << total;
  }
}

// Walking: the arm swings once per two steps, at the rate in the truth, and
// the swing is what the acceleration shows (upward zero crossings of the
// along-the-arm axis after removing its mean, at the swing frequency).
TEST(SimulatorGroundTruth, StepsAndSwingRateMatchTheAcceleration) {
  const Recording r = simulate(configFor(kVariants[2], Scenario::Walk, 120));
  double swing = 0;
  int n = 0;
  for (const TimedValue &v : r.truth.swingRate)
    if (v.time >= 10 && v.time < 110) swing += v.value, ++n;
  swing /= n;
  int steps = 0;
  for (double t : r.truth.stepTimes) steps += t >= 10 && t < 110;
  EXPECT_NEAR(steps / 100.0 * 60.0, 2 * swing, 0.03 * 2 * swing);
  // The swing is the lateral axis's strongest rhythm: smooth it over a
  // quarter second and count upward mean crossings.
  std::vector<double> y;
  for (size_t j = 320; j < 320 + 32 * 100; ++j) y.push_back(r.raw.acc[j].y);
  const double mean = std::accumulate(y.begin(), y.end(), 0.0) / static_cast<double>(y.size());
  std::vector<double> smooth(y.size());
  for (size_t j = 4; j + 4 < y.size(); ++j) {
    double s = 0;
    for (size_t i = j - 4; i <= j + 4; ++i) s += y[i];
    smooth[j] = s / 9 - mean;
  }
  int crossings = 0;
  for (size_t j = 5; j + 5 < smooth.size(); ++j) crossings += smooth[j - 1] < 0 && smooth[j] >= 0;
  EXPECT_NEAR(crossings / 100.0 * 60.0, swing, 0.04 * swing);
  for (const TimedValue &v : r.truth.swingRate) EXPECT_EQ(v.value > 0, r.truth.activityAt(v.time) != Activity::Rest);
}

TEST(SimulatorGroundTruth, TemperatureBatteryAndWristStatusMatchTheRawReadings) {
  Config c = configFor(kVariants[2], Scenario::Rest, 600);
  c.offWrist = {{300, 360}};
  const Recording r = simulate(c);
  ASSERT_EQ(r.raw.temperature.size(), r.truth.temperature.size());
  for (size_t k = 0; k < r.raw.temperature.size(); ++k)
    ASSERT_NEAR(r.raw.temperature[k] * 0.02 - 273.15, r.truth.temperature[k].value, 0.011);
  ASSERT_EQ(r.raw.battery.size(), r.truth.battery.size());
  ASSERT_EQ(r.raw.battery.size(), 1u + 28u);
  EXPECT_GE(r.truth.battery.front().value, r.truth.battery.back().value);
  // The wrist status switches at the donning and around the stretch; the
  // electrodes lose contact within a second after the band comes off.
  ASSERT_EQ(r.truth.onWrist.size(), 4u);
  EXPECT_FALSE(r.truth.onWristAt(0.1));
  EXPECT_TRUE(r.truth.onWristAt(299.9));
  EXPECT_FALSE(r.truth.onWristAt(300.0));
  EXPECT_TRUE(r.truth.onWristAt(360.0));
  for (const TimedValue &g : r.truth.conductance) {
    if (g.time > 302 && g.time < 360) {
      ASSERT_LT(g.value, 0.015) << g.time;
    }
    if (g.time > 3 && r.truth.onWristAt(g.time) && (g.time < 299 || g.time > 364)) {
      ASSERT_GT(g.value, 0.5) << g.time;
    }
  }
}

std::filesystem::path scratch(const std::string &name) {
  const auto dir = std::filesystem::temp_directory_path() / ("tavric_sim_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  return dir / name;
}

TEST(SimulatorFiles, PacketStreamReadsBackAsWritten) {
  Config c = configFor(kVariants[2], Scenario::Mixed, 60);
  c.tagTimes = {30};
  c.lossRate = 0.05;
  const Recording r = simulate(c);
  const std::string path = scratch("stream.txt").string();
  std::string error;
  ASSERT_TRUE(writePacketStream(r, path, &error)) << error;
  PacketStream s;
  ASSERT_TRUE(readPacketStream(path, &s, &error)) << error;
  EXPECT_EQ(0, std::memcmp(&s.deviceInfo, &r.deviceInfo, sizeof(DeviceInfo)));
  EXPECT_DOUBLE_EQ(s.startTime, c.startTime);
  ASSERT_EQ(s.packets.size(), r.packets.size());
  for (size_t i = 0; i < s.packets.size(); ++i) {
    ASSERT_EQ(s.packets[i].characteristic, r.packets[i].characteristic);
    ASSERT_EQ(s.packets[i].size, r.packets[i].size);
    ASSERT_TRUE(std::equal(s.packets[i].bytes.begin(), s.packets[i].bytes.begin() + s.packets[i].size,
                           r.packets[i].bytes.begin()));
  }
}

TEST(SimulatorFiles, ReaderRejectsMalformedLines) {
  struct Case {
    const char *text, *why;
  } cases[] = {
      {"0 00112233\n", "expected 21 bytes"},
      {"# generation=4\n9 " "000000000000000000000000000000000000000000\n", "characteristic index"},
      {"# generation=4\n0 ZZ0000000000000000000000000000000000000000\n", "not a hex byte"},
      {"0 000000000000000000000000000000000000000000\n", "no '# generation='"},
      {"# generation=4\n# versions=1,2\n", "six comma-separated"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.text);
    const std::string path = scratch("bad.txt").string();
    std::ofstream(path) << k.text;
    PacketStream s;
    std::string error;
    EXPECT_FALSE(readPacketStream(path, &s, &error));
    EXPECT_NE(error.find(k.why), std::string::npos) << error;
  }
}

TEST(SimulatorFiles, TruthCsvHasEveryKindInTimeOrder) {
  Config c = configFor(kVariants[2], Scenario::Mixed, 120);
  c.tagTimes = {50};
  c.lossRate = 0.02;
  const Recording r = simulate(c);
  const std::string path = scratch("truth.csv").string();
  std::string error;
  ASSERT_TRUE(writeTruthCsv(r, path, &error)) << error;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "time_s,kind,value");
  std::map<std::string, int> kinds;
  double last = -1;
  size_t rows = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string t, kind, value;
    std::getline(f, t, ',');
    std::getline(f, kind, ',');
    std::getline(f, value, ',');
    ASSERT_GE(std::stod(t), last) << line;
    last = std::stod(t);
    ++kinds[kind];
    ++rows;
  }
  for (const char *k : {"hr", "beat", "step", "swing_rate", "conductance", "on_wrist", "temperature", "battery", "tag",
                        "lost", "activity"})
    EXPECT_GT(kinds[k], 0) << k;
  EXPECT_EQ(kinds["beat"], static_cast<int>(r.truth.beatTimes.size()));
  EXPECT_EQ(kinds["conductance"], static_cast<int>(r.truth.conductance.size()));
  EXPECT_GT(rows, 1000u);
}

TEST(SimulatorFiles, WriteFailuresAreReported) {
  const Recording r = simulate(configFor(kVariants[0], Scenario::Rest, 5));
  std::string error;
  EXPECT_FALSE(writePacketStream(r, "/nonexistent-dir/x.txt", &error));
  EXPECT_NE(error.find("cannot open /nonexistent-dir/x.txt"), std::string::npos) << error;
  if (std::filesystem::exists("/dev/full")) {
    EXPECT_FALSE(writeTruthCsv(r, "/dev/full", &error));
    EXPECT_NE(error.find("cannot write /dev/full"), std::string::npos) << error;
  }
}

TEST(SimulatorConfig, ValidationNamesTheProblem) {
  struct Case {
    const char *name, *why;
    void (*apply)(Config &);
  } cases[] = {
      {"generation 5", "generation must be", [](Config &c) { c.generation = 5; }},
      {"zero duration", "duration", [](Config &c) { c.durationSeconds = 0; }},
      {"NaN duration", "duration", [](Config &c) { c.durationSeconds = std::nan(""); }},
      {"loss 0.6", "loss rate", [](Config &c) { c.lossRate = 0.6; }},
      {"negative repeat", "repeat rate", [](Config &c) { c.repeatRate = -0.1; }},
      {"stretch past the end", "off-wrist",
       [](Config &c) {
         c.offWrist = {{100, 200}};
       }},
      {"stretch at the start", "off-wrist",
       [](Config &c) {
         c.offWrist = {{0, 10}};
       }},
      {"tag after the end", "tag time", [](Config &c) { c.tagTimes = {121}; }},
      {"sequence 0", "sequence", [](Config &c) { c.firstSequence = 0; }},
      {"activity after the end", "activity start",
       [](Config &c) {
         c.activities = {{120, Activity::Walk}};
       }},
      {"activities out of order", "activity start",
       [](Config &c) {
         c.activities = {{50, Activity::Walk}, {40, Activity::Rest}};
       }},
      {"skin at 50 degC", "skin temperature", [](Config &c) { c.skinTemperature = 50; }},
      {"battery above full", "battery level", [](Config &c) { c.batteryLevel = 1.5; }},
      {"negative coupling", "motion coupling", [](Config &c) { c.motionCoupling = -0.5; }},
      {"paced at 20", "paced heart rate", [](Config &c) { c.pacedHeartRate = 20; }},
      {"NaN donning", "donning", [](Config &c) { c.donning = std::nan(""); }},
      {"breathing at 3", "breathing rate", [](Config &c) { c.breathingRate = 3; }},
      {"breathing at 70", "breathing rate", [](Config &c) { c.breathingRate = 70; }},
      {"deep breathing swing", "breathing depth", [](Config &c) { c.breathingIntervalDepth = 0.8; }},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Config c;
    c.durationSeconds = 120;
    k.apply(c);
    EXPECT_NE(validate(c).find(k.why), std::string::npos) << validate(c);
  }
  Config fine;
  fine.offWrist = {{10, 20}};
  EXPECT_EQ(validate(fine), "");
}

// A caller's activity timeline replaces the scenario's: steps and arm swing
// only while walking, and the heart faster then than in the rest before.
TEST(SimulatorConfig, ActivityTimelineReplacesTheScenario) {
  Config c;
  c.durationSeconds = 180;
  c.scenario = Scenario::Run;
  c.activities = {{60, Activity::Walk}, {120, Activity::Rest}};
  ASSERT_EQ(validate(c), "");
  const Recording r = simulate(c);
  for (int s = 0; s < 180; ++s) {
    const Activity want = s >= 60 && s < 120 ? Activity::Walk : Activity::Rest;
    ASSERT_EQ(r.truth.activityAt(s + 0.5), want) << s;
  }
  ASSERT_GT(r.truth.stepTimes.size(), 80u);
  for (double t : r.truth.stepTimes) {
    EXPECT_GT(t, 60.0);
    EXPECT_LT(t, 123.0);  // the swing dies away within a couple of seconds
  }
  auto meanRate = [&](double from, double to) {
    double sum = 0;
    int n = 0;
    for (const TimedValue &v : r.truth.heartRate) {
      if (v.time >= from && v.time < to) sum += v.value, ++n;
    }
    return sum / n;
  };
  EXPECT_GT(meanRate(100, 120), meanRate(30, 60) + 15);
}

// The bench controls hold what they name and leave everything else alone: a
// paced heart beats at its rate, temperature and battery stay put, the band
// stays off until its donning, and still optics lose the arm swing while the
// accelerometer keeps it.
TEST(SimulatorConfig, BenchControlsHoldTheirValues) {
  Config c;
  c.durationSeconds = 90;
  c.scenario = Scenario::Walk;
  c.seed = 9;
  c.pacedHeartRate = 72;
  c.skinTemperature = 39.99;
  c.batteryLevel = 0.51;
  c.donning = 30;
  c.motionCoupling = 0;
  ASSERT_EQ(validate(c), "");
  const Recording r = simulate(c);
  ASSERT_GT(r.truth.beatTimes.size(), 100u);
  for (size_t i = 1; i < r.truth.beatTimes.size(); ++i)
    ASSERT_NEAR(r.truth.beatTimes[i] - r.truth.beatTimes[i - 1], 60.0 / 72, 1e-9) << i;
  for (const TimedValue &v : r.truth.heartRate) ASSERT_EQ(v.value, 72.0) << v.time;
  ASSERT_FALSE(r.raw.temperature.empty());
  for (int raw : r.raw.temperature) ASSERT_EQ(raw, 15657);
  ASSERT_FALSE(r.truth.battery.empty());
  for (const TimedValue &v : r.truth.battery) ASSERT_DOUBLE_EQ(v.value, 0.51) << v.time;
  EXPECT_FALSE(r.truth.onWristAt(29.0));
  EXPECT_TRUE(r.truth.onWristAt(31.0));

  Config worn = c;
  worn.motionCoupling = 1;
  const Recording w = simulate(worn);
  EXPECT_EQ(w.raw.acc, r.raw.acc);
  EXPECT_EQ(w.truth.beatTimes, r.truth.beatTimes);
  // The artefact is what the worn strap adds to still optics; half the
  // coupling lets half of it through, on both channels.
  Config half = c;
  half.motionCoupling = 0.5;
  const Recording h = simulate(half);
  double artefact = 0;
  int n = 0;
  for (size_t i = 64 * 35; i < r.raw.redTarget.size(); ++i, ++n) {
    const double full = w.raw.redTarget[i] - r.raw.redTarget[i];
    artefact += std::fabs(full);
    ASSERT_NEAR(h.raw.redTarget[i] - r.raw.redTarget[i], 0.5 * full, 1e-6) << i;
    ASSERT_NEAR(h.raw.greenTarget[i] - r.raw.greenTarget[i], 0.5 * (w.raw.greenTarget[i] - r.raw.greenTarget[i]), 1e-6)
        << i;
  }
  EXPECT_GT(artefact / n, 20.0);
}

// A set breathing rate is the truth's, and its interval depth is the
// swing of the beat intervals (sinus arrhythmia) over the jitter.
TEST(SimulatorConfig, BreathingRateAndDepthsAreSettable) {
  auto intervalSpread = [](double depth) {
    Config c;
    c.durationSeconds = 120;
    c.seed = 3;
    c.breathingRate = 12;
    c.breathingIntervalDepth = depth;
    const Recording r = simulate(c);
    for (const TimedValue &v : r.truth.breathingRate) EXPECT_EQ(v.value, 12.0) << v.time;
    EXPECT_EQ(r.truth.breathingRate.size(), 120u);
    double sum = 0, squares = 0;
    const size_t n = r.truth.beatTimes.size() - 1;
    for (size_t i = 0; i < n; ++i) {
      const double ibi = r.truth.beatTimes[i + 1] - r.truth.beatTimes[i];
      sum += ibi;
      squares += ibi * ibi;
    }
    const double mean = sum / n;
    return std::sqrt(squares / n - mean * mean) / mean;
  };
  const double none = intervalSpread(0.0), deep = intervalSpread(0.1);
  EXPECT_LT(none, 0.03);
  // A sine of amplitude 0.1 has a standard deviation of 0.1 / sqrt(2).
  EXPECT_NEAR(deep, std::hypot(0.1 / std::sqrt(2.0), none), 0.015);
}

TEST(SimulatorConfig, CEntryPointWritesFilesOrExplains) {
  const std::string packets = scratch("c.txt").string(), truth = scratch("c.csv").string();
  char error[128] = "unchanged";
  EXPECT_EQ(tavric_simulate_files(3, 0, 30, "walk", 5, 0.01, packets.c_str(), truth.c_str(), error, sizeof error), 0);
  EXPECT_STREQ(error, "");
  PacketStream s;
  std::string why;
  ASSERT_TRUE(readPacketStream(packets, &s, &why)) << why;
  EXPECT_EQ(s.deviceInfo.generation, 3);
  EXPECT_GT(s.packets.size(), 100u);
  EXPECT_EQ(tavric_simulate_files(3, 0, 30, "jog", 5, 0, packets.c_str(), nullptr, error, sizeof error), -1);
  EXPECT_NE(std::string(error).find("scenario"), std::string::npos);
  EXPECT_EQ(tavric_simulate_files(2, 1, 30, "rest", 5, 0, packets.c_str(), nullptr, error, sizeof error), -1);
  EXPECT_NE(std::string(error).find("16 Hz"), std::string::npos);
  char tiny[4];
  EXPECT_EQ(tavric_simulate_files(4, 1, -1, "rest", 5, 0, nullptr, nullptr, tiny, sizeof tiny), -1);
  EXPECT_EQ(std::strlen(tiny), 3u);
}

#ifdef TAVRIC_SIMULATE_COMMAND
// The command refuses bad options with a message and a failing status, and
// writes both files when the options are good.
TEST(SimulatorCommand, ValidatesItsOptions) {
  const std::string out = scratch("cmd.txt").string(), err = scratch("cmd.err").string();
  struct Case {
    const char *args, *message;
  } cases[] = {
      {"-g 5", "generation"},
      {"-g 3 --eda-rate 16", "generation 4 only"},
      {"-d -3", "duration"},
      {"-d 100000", "duration"},
      {"--loss-rate 0.7", "loss-rate"},
      {"--scenario jog", "scenario"},
      {"--off-wrist 10-20", "START:LENGTH"},
      {"-d 60 --off-wrist 50:20", "off-wrist stretch"},
      {"--tag 9999", "tag time"},
      {"--seed x", "seed"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.args);
    const std::string cmd = std::string(TAVRIC_SIMULATE_COMMAND) + " " + k.args + " -o " + out + " 2>" + err;
    EXPECT_NE(std::system(cmd.c_str()), 0);
    std::ifstream in(err);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(k.message), std::string::npos) << text;
  }
  const std::string missing = std::string(TAVRIC_SIMULATE_COMMAND) + " -g 4 2>" + err;
  EXPECT_NE(std::system(missing.c_str()), 0);
  const std::string truth = scratch("cmd.csv").string();
  const std::string good = std::string(TAVRIC_SIMULATE_COMMAND) +
                           " -g 4 -s mixed -d 40 --seed 3 --loss-rate 0.05 --off-wrist 20:5 --tag 10 -o " + out +
                           " -t " + truth + " 2>" + err;
  ASSERT_EQ(std::system(good.c_str()), 0);
  PacketStream s;
  std::string why;
  ASSERT_TRUE(readPacketStream(out, &s, &why)) << why;
  EXPECT_EQ(s.deviceInfo.generation, 4);
  EXPECT_TRUE(std::filesystem::file_size(truth) > 1000);
}
#endif

}  // namespace
