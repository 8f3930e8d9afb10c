// Three minutes of a simulated wristband per generation (a minute of rest,
// then a walk) through a device session set up for a memory dump: the
// analytics must find the wearer's heart rate, beats and steps, and every
// file must hold exactly what went in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"
#include "tools/simulator/simulator.h"

namespace {

using namespace device_test;
namespace fs = std::filesystem;
namespace sim = tavric::sim;

constexpr double kStart = 1500000000.25;

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Mean of the truth's values in (from, to], s since the start.
double meanOver(const std::vector<sim::TimedValue> &values, double from, double to) {
  double sum = 0;
  int n = 0;
  for (const sim::TimedValue &v : values) {
    if (v.time > from && v.time <= to) {
      sum += v.value;
      ++n;
    }
  }
  return n > 0 ? sum / n : NAN;
}

uint16_t bigEndian16(const std::vector<uint8_t> &bytes, size_t i) {
  return static_cast<uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
}

uint16_t low16(double v) { return static_cast<uint16_t>(static_cast<int64_t>(v) & 0xFFFF); }

struct GenerationCase {
  const char *name;
  DeviceInfo info;
  bool eda16Hz;
  double edaStep;
  friend void PrintTo(const GenerationCase &c, std::ostream *os) { *os << c.name; }
};

class EndToEnd : public ::testing::TestWithParam<GenerationCase> {};

TEST_P(EndToEnd, MemoryDumpOfAWalkFindsTheTruthAndRecordsEverySample) {
  const GenerationCase &gc = GetParam();
  TempFolder base(std::string("e2e_") + gc.name);
  const fs::path run = base.path() / "run";
  fs::create_directories(run);
  fs::create_directories(base.path() / "dump");

  sim::Config config;
  config.generation = gc.info.generation;
  config.eda16Hz = gc.eda16Hz;
  config.durationSeconds = 180.0;
  constexpr double kWalkFrom = 60.0;
  config.activities = {{kWalkFrom, sim::Activity::Walk}};
  config.tagTimes = {100.0, 150.0};
  // A bench recording: the band already at skin temperature, a strap tight
  // enough that the arm swing stays out of the optics, and a heart paced at
  // 72, so that heart rate and beats can be checked while walking too (the
  // default path's estimators follow a wearer's own rise with the walk only
  // on some wearers; the tests in tests/e2e measure that). Seed 2's wearer
  // has a small reflected wave. The default beat detector counts a diastolic
  // wave of about 0.2 of the pulse as a beat (README, known limits): seed 1
  // draws one near that and gets 77 accepted intervals of 216 beats where
  // seed 2 gets 199, and with the wave set to 0.2 both get none to three.
  config.seed = 2;
  config.skinTemperature = 33.0;
  config.motionCoupling = 0.0;
  config.pacedHeartRate = 72.0;
  const sim::Recording recording = sim::simulate(config);
  const sim::RawSignals &truth = recording.raw;
  const sim::Truth &wearer = recording.truth;

  // The packets go in as the case's own device record describes them, so the
  // closed forms below stay those of that record.

  Harness h(gc.info, base.str().c_str());
  ASSERT_EQ(h.setUp([&](DeviceManager *dm, const DeviceInfo *info) {
    DeviceManager_initSignalHandlersForOfflineFromMemoryDump(dm, run.string().c_str(), "dump", info, kStart);
  }), TAVRIC_SESSION_OK);
  for (const sim::Packet &p : recording.packets) ASSERT_EQ(h.handle(p.payload(), p.characteristic), TAVRIC_SESSION_OK);
  h.finish();

  // Every sample arrived and was dated from the start time, one step apart.
  ASSERT_EQ(h.bvp.size(), truth.bvp.size());
  ASSERT_EQ(h.accTimes.size(), truth.acc.size());
  ASSERT_EQ(h.gsr.size(), truth.eda.size());
  ASSERT_EQ(h.temperature.size(), truth.temperature.size());
  ASSERT_EQ(h.battery.size(), truth.battery.size());
  EXPECT_NEAR(h.bvp.front().time, kStart + 1.0 / 64, 1e-9);
  EXPECT_NEAR(h.bvp.back().time, kStart + static_cast<double>(truth.bvp.size()) / 64, 1e-6);
  EXPECT_NEAR(h.accTimes.back(), kStart + static_cast<double>(truth.acc.size()) * 2 / 64, 1e-6);
  EXPECT_NEAR(h.gsr.back().time, kStart + static_cast<double>(truth.eda.size()) * gc.edaStep, 1e-6);
  EXPECT_NEAR(h.temperature.back().time, kStart + static_cast<double>(truth.temperature.size()) / 4, 1e-6);
  EXPECT_EQ(h.dm->bvpSampleCount, static_cast<int>(truth.bvp.size()));
  EXPECT_EQ(h.dm->gsrSampleCount, static_cast<int>(truth.eda.size()));

  // Heart rate: once the 10 s window is full, the spectral estimate follows
  // the heart's rate over the window it looks at.
  std::vector<double> rates, trueRates;
  for (const Result &r : h.hr) {
    if (r.time <= kStart + 30) continue;
    rates.push_back(r.value);
    trueRates.push_back(meanOver(wearer.heartRate, r.time - kStart - 10.0, r.time - kStart));
  }
  ASSERT_GT(rates.size(), 120u);
  EXPECT_NEAR(median(rates), median(trueRates), 2.0);
  size_t close = 0;
  for (size_t i = 0; i < rates.size(); ++i) close += std::fabs(rates[i] - trueRates[i]) <= 4.0 ? 1 : 0;
  EXPECT_GT(static_cast<double>(close), 0.9 * static_cast<double>(rates.size()));

  // Beats: accepted intervals of the heart's, also while walking.
  ASSERT_GT(h.ibi.size(), 100u);
  std::vector<double> intervals, walkingIntervals, trueIntervals;
  for (const Result &r : h.ibi) {
    EXPECT_EQ(r.code, 0);
    intervals.push_back(r.value);
    if (r.time > kStart + kWalkFrom + 15.0) walkingIntervals.push_back(r.value);
  }
  for (size_t i = 1; i < wearer.beatTimes.size(); ++i) trueIntervals.push_back(wearer.beatTimes[i] - wearer.beatTimes[i - 1]);
  EXPECT_NEAR(median(intervals), median(trueIntervals), 0.02);
  EXPECT_FALSE(walkingIntervals.empty());

  // Steps: only while walking, at one peak per arm swing.
  ASSERT_GT(h.steps.size(), 30u);
  std::vector<double> cadences, swings;
  for (const Result &s : h.steps) {
    EXPECT_GE(s.time, kStart + kWalkFrom);
    if (s.value > 0) cadences.push_back(s.value);
  }
  for (const sim::TimedValue &s : wearer.swingRate) {
    if (s.value > 0) swings.push_back(s.value);
  }
  EXPECT_NEAR(median(cadences), median(swings), 3.0);

  // MET: one report per minute of EDA clock, more active once walking.
  ASSERT_GE(h.met.size(), 2u);
  for (const MetReport &m : h.met) EXPECT_DOUBLE_EQ(m.period, 60.0);
  EXPECT_GT(h.met.back().met, h.met.front().met);
  EXPECT_GT(h.met.back().steps, 0);
  EXPECT_NEAR(h.met.back().temperature, config.skinTemperature, 0.5);

  // Conductance against the calibration's closed forms: generation 4 measures
  // against the first sample, each offset step of 9 below the start adding a
  // rung of the ladder; generation 3 (revision 2: the matrix set at row 3100,
  // slow 1950) is one line, plus the device's offset.
  constexpr double kRungs[] = {0.0, 0.7151, 1.617, 2.6007, 3.6057, 4.63704785697027, 5.66761247036238};
  const double firstVolts = (truth.eda.front().first + 0.5) * 0.00263671875;
  double largest = 0;
  for (size_t i = 0; i < truth.eda.size(); ++i) {
    const double volts = (truth.eda[i].first + 0.5) * 0.00263671875;
    double expected;
    if (gc.info.generation == 4) {
      const int steps = (truth.eda.front().second - truth.eda[i].second) / 9;
      ASSERT_TRUE(steps >= 0 && steps < 7) << i;
      const double rung = kRungs[steps];
      expected = std::max(0.0, 21.28 * (firstVolts - (volts - rung)) / (firstVolts + 42.08));
    } else {
      expected = std::max(0.0, 1.3289974 + (volts - 5.119181) * -0.3651619 - 0.1);
    }
    ASSERT_NEAR(h.gsr[i].value, expected, 2e-5) << i;
    largest = std::max(largest, expected);
  }
  EXPECT_GT(largest, 0.5);

  // The per-signal files: sizes from the sample counts, contents as fed.
  const size_t nBvp = truth.bvp.size(), nAcc = truth.acc.size(), nEda = truth.eda.size();
  const auto accX = readBytes(run / "AccX"), accY = readBytes(run / "AccY"), accZ = readBytes(run / "AccZ");
  ASSERT_EQ(accX.size(), nAcc);
  ASSERT_EQ(accY.size(), nAcc);
  ASSERT_EQ(accZ.size(), nAcc);
  for (size_t i = 0; i < nAcc; ++i) {
    ASSERT_EQ(static_cast<int8_t>(accX[i]), truth.acc[i].x) << i;
    ASSERT_EQ(static_cast<int8_t>(accY[i]), truth.acc[i].y) << i;
    ASSERT_EQ(static_cast<int8_t>(accZ[i]), truth.acc[i].z) << i;
  }
  const auto red = readBytes(run / "BVP_red"), green = readBytes(run / "BVP_green"), bvp = readBytes(run / "BVP");
  ASSERT_EQ(red.size(), 2 * nBvp);
  ASSERT_EQ(green.size(), 2 * nBvp);
  ASSERT_EQ(bvp.size(), 4 * nBvp);
  for (size_t i = 0; i < nBvp; ++i) {
    ASSERT_EQ(bigEndian16(red, i), low16(truth.bvp[i].first)) << i;
    ASSERT_EQ(bigEndian16(green, i), low16(truth.bvp[i].second)) << i;
    float v;
    std::memcpy(&v, &bvp[4 * i], 4);
    ASSERT_TRUE(v == h.bvp[i].value || (std::isnan(v) && std::isnan(h.bvp[i].value))) << i;
  }
  const auto fast = readBytes(run / "GSR_fast"), slow = readBytes(run / "GSR_slow"), gsr = readBytes(run / "GSR");
  ASSERT_EQ(fast.size(), 2 * nEda);
  ASSERT_EQ(slow.size(), 2 * nEda);
  ASSERT_EQ(gsr.size(), 2 * nEda);
  for (size_t i = 0; i < nEda; ++i) {
    ASSERT_EQ(bigEndian16(fast, i), truth.eda[i].first) << i;
    ASSERT_EQ(bigEndian16(slow, i), truth.eda[i].second) << i;
    const double c = h.gsr[i].value;
    const uint16_t expected =
        gc.info.generation == 3 ? (100.0 * c > 0 ? low16(std::round(100.0 * c)) : 0) : low16(std::round(c));
    ASSERT_EQ(bigEndian16(gsr, i), expected) << i;
  }
  const auto temperature = readBytes(run / "temperature");
  ASSERT_EQ(temperature.size(), 2 * truth.temperature.size());
  for (size_t i = 0; i < truth.temperature.size(); ++i) {
    const auto celsius = static_cast<float>(truth.temperature[i] * 0.02 - 273.15);
    ASSERT_EQ(bigEndian16(temperature, i), low16(std::floor(static_cast<float>(100.0f * celsius)))) << i;
    ASSERT_EQ(h.temperature[i].value, celsius);
  }
  const auto battery = readBytes(run / "battery");
  ASSERT_EQ(battery.size(), 2 * truth.battery.size());
  for (size_t i = 0; i < truth.battery.size(); ++i) ASSERT_EQ(bigEndian16(battery, i), truth.battery[i]);

  // HR and HR_qi hold each spectral estimate (no leading zeros offline).
  const auto hrFile = readBytes(run / "HR"), qiFile = readBytes(run / "HR_qi");
  ASSERT_EQ(hrFile.size(), 2 * h.hr.size());
  ASSERT_EQ(qiFile.size(), h.hr.size());
  for (size_t i = 0; i < h.hr.size(); ++i) {
    ASSERT_EQ(bigEndian16(hrFile, i), low16(std::floor(static_cast<float>(100.0f * h.hr[i].value))));
    ASSERT_EQ(qiFile[i], static_cast<uint8_t>(h.hr[i].code));
  }

  std::string tags;
  char line[64];
  for (uint32_t word : truth.tags) {
    std::snprintf(line, sizeof line, "%.2f\n", word / 64.0 + kStart);
    tags += line;
  }
  EXPECT_EQ(readText(run / "tag"), tags);

  // MET.csv: the header and one line per report.
  const std::string metCsv = readText(run / "MET.csv");
  EXPECT_EQ(metCsv.rfind("unix timestamp UTC, MET, steps,", 0), 0u);
  EXPECT_EQ(static_cast<size_t>(std::count(metCsv.begin(), metCsv.end(), '\n')), h.met.size() + 1);

  // INFO describes the run.
  const std::string info = readText(run / "INFO");
  EXPECT_EQ(info.rfind("start=1500000000.000000\nBVP_sampleRate=64.000000\n", 0), 0u) << info;
  char duration[32];
  const double edaSeconds = static_cast<double>(nEda) * gc.edaStep;
  std::snprintf(duration, sizeof duration, "duration=%d\n", static_cast<int>(std::max<double>(edaSeconds, nBvp / 64)));
  EXPECT_NE(info.find(duration), std::string::npos) << info;

  // IBI files: beats under <base>/<dataName>, the good ones and RR in the run folder.
  const fs::path rawIbi = base.path() / "dump" / "1500000000.25000_IBI.dat";
  const fs::path goodIbi = base.path() / "dump" / "1500000000.25000_IBI_GOOD.dat";
  const std::string rawText = readText(rawIbi);
  EXPECT_EQ(rawText.rfind("1500000000.250000, IBI1\n", 0), 0u) << rawText.substr(0, 80);
  // Every beat of the raw buffer is written at close; the good rows every 30.
  EXPECT_GE(static_cast<size_t>(std::count(rawText.begin(), rawText.end(), '\n')), h.ibi.size() + 1);
  const std::string goodText = readText(goodIbi);
  EXPECT_EQ(static_cast<size_t>(std::count(goodText.begin(), goodText.end(), '\n')), h.ibi.size() / 30 * 30 + 1);
  const std::string secondary = readText(run / "IBI");
  EXPECT_EQ(secondary.rfind("1500000000.250000, IBI\n", 0), 0u);
  EXPECT_TRUE(secondary.substr(secondary.find('\n')) == goodText.substr(goodText.find('\n')));
  const std::string rr = readText(run / "RR");
  EXPECT_EQ(rr.rfind("1500000000.250000, IBI\n", 0), 0u);
  EXPECT_GT(std::count(rr.begin(), rr.end(), '\n'), 100);
}

INSTANTIATE_TEST_SUITE_P(
    Generations, EndToEnd,
    ::testing::Values(GenerationCase{"generation4_16Hz", makeInfo("A1B2C3", 4, 1, 2, 3, 4, 2, 400), true, 1.0 / 16},
                      GenerationCase{"generation3", makeInfo("084D03", 3, 1, 2, 0, 4, 1, 200), false, 16.0 / 64}),
    [](const ::testing::TestParamInfo<GenerationCase> &info) { return std::string(info.param.name); });

}  // namespace
