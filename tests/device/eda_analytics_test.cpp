// The skin conductance analytics the device manager owns: fed from its own
// EDA samples at their times, they give what a record of one's own fed with
// the samples the host receives gives, and switching them on leaves every
// sample the host receives as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "harness.h"
#include "tavric/eda/eda_offline.h"
#include "tools/simulator/simulator.h"

namespace {

using device_test::TempFolder;
namespace sim = tavric::sim;

struct Decoded {
  std::vector<std::pair<double, float>> eda;  // what the host receives
  std::vector<EdaScr> scrs;
  std::vector<std::pair<double, float>> tonic;
};

EdaCallbacks collecting(Decoded &r) {
  EdaCallbacks cb{};
  cb.userData = &r;
  cb.sample = [](void *u, double t, float tonic, float, uint32_t) {
    static_cast<Decoded *>(u)->tonic.emplace_back(t, tonic);
  };
  cb.response = [](void *u, const EdaScr *s) { static_cast<Decoded *>(u)->scrs.push_back(*s); };
  return cb;
}

Decoded decode(const std::vector<sim::Packet> &packets, const DeviceInfo &info, bool eda, const char *folder) {
  Decoded r;
  TempFolder base(folder);
  DeviceSessionCallbacks callbacks{};
  callbacks.userData = &r;
  callbacks.eda = [](void *u, double t, float g, int, int) { static_cast<Decoded *>(u)->eda.emplace_back(t, g); };
  DeviceSession *session = nullptr;
  DeviceSession_init(&session, &info, 64.0, &callbacks);
  EXPECT_EQ(DeviceSession_setUpOffline(session, base.str().c_str(), 1500000000.25), TAVRIC_SESSION_OK);
  DeviceManager *dm = DeviceSession_deviceManager(session);
  if (eda) {
    const EdaCallbacks cb = collecting(r);
    EXPECT_EQ(DeviceManager_enableEdaAnalytics(dm, 0, nullptr, &cb), 0);
  }
  for (const sim::Packet &p : packets) DeviceSession_handle(session, p.payload(), 20, p.characteristic);
  DeviceManager_finishEdaAnalytics(dm);
  DeviceSession_finish(session);
  DeviceSession_dealloc(session);
  return r;
}

TEST(DeviceEdaAnalytics, GiveWhatTheirOwnRecordGivesAndLeaveTheSamplesAlone) {
  for (const bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "16 Hz" : "4 Hz");
    sim::Config config;
    config.generation = 4;
    config.eda16Hz = fast;
    config.durationSeconds = 240;
    config.seed = 5;
    const sim::Recording rec = sim::simulate(config);
    const Decoded plain = decode(rec.packets, rec.deviceInfo, false, "eda_plain");
    const Decoded with = decode(rec.packets, rec.deviceInfo, true, "eda_with");
    ASSERT_EQ(plain.eda.size(), with.eda.size());
    for (size_t i = 0; i < plain.eda.size(); ++i) {
      ASSERT_EQ(plain.eda[i].first, with.eda[i].first);
      ASSERT_EQ(plain.eda[i].second, with.eda[i].second);
    }
    ASSERT_EQ(with.tonic.size(), with.eda.size());
    // The reference: a record of one's own on the host's samples and times.
    Decoded own;
    const EdaCallbacks cb = collecting(own);
    EdaAnalyzer *a = nullptr;
    EdaAnalyzer_init(&a, fast ? 16.0 : 4.0, nullptr, &cb);
    ASSERT_NE(a, nullptr);
    for (const auto &[t, g] : with.eda) EdaAnalyzer_add(a, g, t, 0);
    EdaAnalyzer_finish(a);
    EdaAnalyzer_dealloc(a);
    ASSERT_EQ(own.scrs.size(), with.scrs.size());
    ASSERT_GT(own.scrs.size(), 3u);
    for (size_t i = 0; i < own.scrs.size(); ++i) {
      EXPECT_EQ(own.scrs[i].onset, with.scrs[i].onset);
      EXPECT_EQ(own.scrs[i].amplitudeUs, with.scrs[i].amplitudeUs);
    }
  }
}

// A native caller of the session asks for the analytics by setting one of
// its callbacks: it gets what the device manager's own record gives, one
// output sample per EDA sample, and every tag press resolved as an event;
// without one of those callbacks the session runs none.
TEST(DeviceEdaAnalytics, TheSessionRunsThemWhenACallbackAsks) {
  sim::Config config;
  config.generation = 4;
  config.durationSeconds = 240;
  config.seed = 5;
  config.tagTimes = {40.0, 100.0, 170.0};
  const sim::Recording rec = sim::simulate(config);
  const Decoded reference = decode(rec.packets, rec.deviceInfo, true, "eda_session_reference");
  struct Got {
    Decoded d;
    size_t samples = 0, minutes = 0;
    std::vector<double> events;
  } got;
  for (const bool ask : {false, true}) {
    SCOPED_TRACE(ask ? "asked" : "not asked");
    got = Got{};
    DeviceSessionCallbacks callbacks{};
    callbacks.userData = &got;
    if (ask) {
      callbacks.edaSample = [](void *u, double, float, float, uint32_t) { ++static_cast<Got *>(u)->samples; };
      callbacks.skinConductanceResponse = [](void *u, const EdaScr *s) { static_cast<Got *>(u)->d.scrs.push_back(*s); };
      callbacks.edaMinute = [](void *u, double, float, int32_t, float) { ++static_cast<Got *>(u)->minutes; };
      callbacks.edaEvent = [](void *u, double t, const EdaScr *) { static_cast<Got *>(u)->events.push_back(t); };
    }
    TempFolder base("eda_session");
    DeviceSession *session = nullptr;
    DeviceSession_init(&session, &rec.deviceInfo, 64.0, &callbacks);
    ASSERT_EQ(DeviceSession_setUpOffline(session, base.str().c_str(), 1500000000.25), TAVRIC_SESSION_OK);
    EXPECT_EQ(DeviceSession_deviceManager(session)->edaAnalytics != nullptr, ask);
    for (const sim::Packet &p : rec.packets) DeviceSession_handle(session, p.payload(), 20, p.characteristic);
    DeviceSession_finish(session);
    DeviceSession_dealloc(session);
  }
  EXPECT_EQ(got.samples, reference.eda.size());
  // Minutes are the clock's: four minutes of data touch five of them.
  EXPECT_EQ(got.minutes, 5u);
  ASSERT_EQ(got.d.scrs.size(), reference.scrs.size());
  ASSERT_GT(got.d.scrs.size(), 3u);
  for (size_t i = 0; i < got.d.scrs.size(); ++i) {
    EXPECT_EQ(got.d.scrs[i].onset, reference.scrs[i].onset);
    EXPECT_EQ(got.d.scrs[i].amplitudeUs, reference.scrs[i].amplitudeUs);
  }
  ASSERT_EQ(got.events.size(), config.tagTimes.size());
  // A tag is dated by the BVP sample before it.
  for (size_t i = 0; i < got.events.size(); ++i) EXPECT_NEAR(got.events[i] - 1500000000.25, config.tagTimes[i], 0.25);
}

}  // namespace

namespace {

struct Score {
  int truth = 0, found = 0, extra = 0, shifts = 0, shiftsRead = 0;
};

// Responses of 0.05 uS or more found with their onset within 1 s (those
// starting in a band shift or the 2 s after it not counted), clean responses
// of 0.05 uS or more that match none, and band shifts followed by a clean
// response that matches none.
Score score(const sim::Truth &truth, const std::vector<EdaScr> &scrs) {
  Score s;
  auto nearShift = [&](double t) {
    for (const auto &b : truth.edaBandShifts) {
      if (t >= b.time - 1.0 && t <= b.time + b.value + 2.0) return true;
    }
    return false;
  };
  std::vector<bool> used(scrs.size(), false);
  for (const auto &r : truth.edaResponses) {
    const double onset = r.time;
    int best = -1;
    for (size_t j = 0; j < scrs.size(); ++j) {
      if (used[j] || scrs[j].flags != 0 || std::fabs(scrs[j].onset - onset) > 1.0) continue;
      if (best < 0 || std::fabs(scrs[j].onset - onset) < std::fabs(scrs[static_cast<size_t>(best)].onset - onset)) {
        best = static_cast<int>(j);
      }
    }
    if (best >= 0) used[static_cast<size_t>(best)] = true;
    if (r.value < 0.05 || nearShift(onset)) continue;
    ++s.truth;
    if (best >= 0) ++s.found;
  }
  for (size_t j = 0; j < scrs.size(); ++j) {
    if (!used[j] && scrs[j].flags == 0 && scrs[j].amplitudeUs >= 0.05f) ++s.extra;
  }
  for (const auto &b : truth.edaBandShifts) {
    ++s.shifts;
    for (size_t j = 0; j < scrs.size(); ++j) {
      if (!used[j] && scrs[j].flags == 0 && scrs[j].onset >= b.time - 1.0 && scrs[j].onset <= b.time + b.value + 2.0) {
        ++s.shiftsRead;
        break;
      }
    }
  }
  return s;
}

// End to end: the simulator's wear period with band shifts, through the
// packets and the device path, scored against the simulator's truth, live
// (the device manager's) and offline (on the samples the host received).
// Measured on this seed (15 minutes at rest, 22 responses of 0.05 uS or more
// and 6 band shifts): 21 found live and offline at 4 and 16 Hz, no extra
// response, no band shift read as one. The bounds leave room for a little
// more.
TEST(DeviceEdaAnalytics, FindTheSimulatedResponsesAndNotTheBandShifts) {
  for (const bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "16 Hz" : "4 Hz");
    sim::Config config;
    config.generation = 4;
    config.eda16Hz = fast;
    config.durationSeconds = 900;
    config.seed = 21;
    config.edaBandShiftsPerMinute = 0.5;
    const sim::Recording rec = sim::simulate(config);
    const Decoded live = decode(rec.packets, rec.deviceInfo, true, "eda_score");
    // The truth's times count from the recording start.
    std::vector<EdaScr> liveScrs = live.scrs, offlineScrs;
    std::vector<float> values;
    std::vector<double> times;
    for (const auto &[t, g] : live.eda) {
      times.push_back(t);
      values.push_back(g);
    }
    Decoded off;
    const EdaCallbacks cb = collecting(off);
    ASSERT_EQ(EdaOffline_process(values.data(), nullptr, times.data(), static_cast<int64_t>(values.size()),
                                 fast ? 16.0 : 4.0, 0.0, nullptr, 0, nullptr, &cb),
              0);
    offlineScrs = off.scrs;
    for (auto *list : {&liveScrs, &offlineScrs}) {
      for (EdaScr &s : *list) {
        s.onset -= 1500000000.25;
        s.peak -= 1500000000.25;
      }
    }
    for (const auto &[name, list] : {std::pair{"live", &liveScrs}, std::pair{"offline", &offlineScrs}}) {
      SCOPED_TRACE(name);
      const Score s = score(rec.truth, *list);
      ASSERT_GT(s.truth, 15);
      ASSERT_GT(s.shifts, 3);
      EXPECT_GE(s.found, s.truth * 85 / 100);
      EXPECT_LE(s.extra, 4);
      EXPECT_LE(s.shiftsRead, 1);
    }
  }
}

}  // namespace
