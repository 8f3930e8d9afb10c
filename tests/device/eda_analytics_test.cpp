// The skin conductance analytics the device manager owns: fed from its own
// EDA samples at their times, they give what a record of one's own fed with
// the samples the host receives gives, and switching them on leaves every
// sample the host receives as it was.
#include <gtest/gtest.h>

#include <vector>

#include "harness.h"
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

}  // namespace
