// The device session: the packet handler and device manager wired in one
// place. It must hand a caller exactly what the hand-made wiring of the tests
// (the bridge's glue without the JVM) gets, apply the on-wrist rule, count the
// packets lost from their sequence numbers, switch the robust analytics on
// only when asked, and say why a packet was not decoded.
#include "tavric/device/device_session.h"
#include "tavric/cardiac/real_time_hr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "harness.h"
#include "tools/simulator/simulator.h"

namespace {

using namespace device_test;
namespace sim = tavric::sim;
using sim::Packet;

// The quarter second is exact in binary, as are steps of 1/64 s added to it, so times can be
// compared with == below. It also shows up in the file name 1500000000.25000_IBI.dat.
constexpr double kStart = 1500000000.25;

// Keeps one session's output in the order it was handed back, in the same record types as
// HandWired, so the two can be compared element by element. The robust results are only counted.
struct Seen {
  std::vector<Timed> bvp, eda;
  std::vector<double> accTimes;
  std::vector<Result> hr, ibi, steps, onWrist;
  std::vector<MetReport> met;
  int robustHr = 0, robustSteps = 0;
};

// The cast is unchecked: userData has to be the Seen that recordingCallbacks was given.
Seen &seen(void *u) { return *static_cast<Seen *>(u); }

// s must outlive the session, since its address is the userData of each callback. The slots not
// assigned here stay null, the two robust ones among them, and that is what leaves the robust
// analytics off by default.
DeviceSessionCallbacks recordingCallbacks(Seen &s) {
  DeviceSessionCallbacks c{};
  c.userData = &s;
  // The session passes the time first while Timed, Result and MetReport begin with the value, code
  // or steps, so the arguments change places in these lambdas.
  c.bvp = [](void *u, double t, float v, int, int) { seen(u).bvp.push_back({v, t}); };
  c.eda = [](void *u, double t, float g, int, int) { seen(u).eda.push_back({g, t}); };
  c.acc = [](void *u, double t, int, int, int) { seen(u).accTimes.push_back(t); };
  c.heartRate = [](void *u, double t, float bpm, int q) { seen(u).hr.push_back({q, bpm, t}); };
  c.interval = [](void *u, double t, float ibi, int v) { seen(u).ibi.push_back({v, ibi, t}); };
  c.step = [](void *u, double t, int type, float cadence) { seen(u).steps.push_back({type, cadence, t}); };
  c.met = [](void *u, float time, float met, int steps, float temperature, double period) {
    seen(u).met.push_back({steps, met, temperature, time, period});
  };
  // An on-wrist change has no value of its own; the constant 0.0f lets sameResult compare it with
  // the list the first test builds.
  c.onWrist = [](void *u, double t, int on) { seen(u).onWrist.push_back({on, 0.0f, t}); };
  return c;
}

// Rest for the first third, then walking to the end: 150 s gives a walk from 50 s on, so both
// heart rate and steps have something to find.
std::vector<Packet> walk(int generation, double seconds) {
  sim::Config config;
  config.generation = generation;
  config.durationSeconds = seconds;
  config.activities = {{seconds / 3, sim::Activity::Walk}};
  return sim::simulate(config).packets;
}

const DeviceInfo kGeneration4 = makeInfo("A1B2C3", 4, 1, 2, 3, 4, 2, 400);

// The reference the session is held to: the bridge's glue without the JVM,
// written out by hand, a packet handler's slots straight into a device
// manager. Only this test keeps it; every other caller uses the session.
struct HandWired {
  // Wires the handler's slots to the device manager but opens no recording. The caller still has
  // to run one of the DeviceManager_initSignalHandlers... calls on dm before the first packet.
  HandWired(const DeviceInfo &info, const char *baseFolder) {
    DeviceManager_init(&dm, baseFolder);
    DeviceManager_setDeviceData(dm, &info);
    dm->userData = this;
    // The device manager's own callbacks pass the time last, unlike the session's, so the
    // parameter order here differs from recordingCallbacks.
    dm->hrCallback = [](void *u, int quality, float hr, double t) { self(u).hr.push_back({quality, hr, t}); };
    dm->ibiCallback = [](void *u, int validity, float ibi, double t) { self(u).ibi.push_back({validity, ibi, t}); };
    dm->stepCallback = [](void *u, int type, float cadence, double t) { self(u).steps.push_back({type, cadence, t}); };
    dm->metCallback = [](void *u, int steps, float met, float temperature, float time, double period) {
      self(u).met.push_back({steps, met, temperature, time, period});
    };
    PacketHandler_init(&handler);
    PacketHandler_setDeviceInfo(handler, &info);
    handler->userData = this;
    // The sample goes in first and the timestamp is read after it, so the value is paired with the
    // clock as that call left it. Read earlier, it would be the previous sample's time. The EDA
    // and acceleration slots work the same way.
    handler->addSampleToBvp = [](void *u, int first, int second) {
      HandWired &h = self(u);
      const float v = DeviceManager_addSampleToBvp(h.dm, first, second, 64.0f);
      h.bvp.push_back({v, h.dm->bvpTimestamp});
    };
    handler->addSampleToGsr = [](void *u, uint16_t first, uint16_t second) {
      HandWired &h = self(u);
      const float g = DeviceManager_addSampleToGsr(h.dm, first, second, 64.0f);
      h.gsr.push_back({g, h.dm->gsrTimestamp});
    };
    // The handler hands over ints and the casts narrow them to signed bytes, so only -128 to 127
    // pass through unchanged.
    handler->addSampleToAcc = [](void *u, int x, int y, int z) {
      HandWired &h = self(u);
      DeviceManager_addSampleToAcc(h.dm, static_cast<int8_t>(x), static_cast<int8_t>(y), static_cast<int8_t>(z), 64.0);
      h.accTimes.push_back(h.dm->accTimestamp);
    };
    handler->addSampleToBattery = [](void *u, uint16_t raw) {
      DeviceManager_addSampleToBattery(self(u).dm, raw, 64.0);
    };
    // The raw reading is converted before it is added, because the manager takes the temperature
    // and not the sensor's count.
    handler->addSampleToSt = [](void *u, int raw) {
      HandWired &h = self(u);
      DeviceManager_addSampleToSt(h.dm, DeviceManager_temperatureFromRaw(h.dm, raw), 64.0);
    };
    // Tags and error packets are dropped, so the comparison says nothing about them.
    handler->addSampleToTag = [](void *, uint32_t) {};
    handler->logErrorPacketFromDevice = [](void *, const uint8_t *) {};
  }
  // The handler goes first because its slots reach into dm through this object.
  ~HandWired() {
    PacketHandler_dealloc(handler);
    DeviceManager_dealloc(dm);
  }
  // A copy would free both pointers a second time, and their userData would still point at the
  // first object.
  HandWired(const HandWired &) = delete;
  HandWired &operator=(const HandWired &) = delete;
  void handle(const uint8_t *payload, int characteristic) { PacketHandler_handlePacket(handler, payload, characteristic); }
  static HandWired &self(void *u) { return *static_cast<HandWired *>(u); }

  DeviceManager *dm = nullptr;
  PacketHandler *handler = nullptr;
  std::vector<Timed> bvp, gsr;
  std::vector<double> accTimes;
  std::vector<Result> hr, ibi, steps;
  std::vector<MetReport> met;
};

// The sizes are checked first so that b[i] stays in range. A failed ASSERT returns from this
// helper only: the calling test carries on with its next stream.
template <class T, class Same>
void expectSame(const std::vector<T> &a, const std::vector<T> &b, const char *what, Same same) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (size_t i = 0; i < a.size(); ++i) ASSERT_TRUE(same(a[i], b[i])) << what << " " << i;
}

// NaN is unequal to itself, so two runs that both give NaN for a sample would otherwise count as
// different. There is no tolerance for other values.
bool sameFloat(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// Runs the same packets one after the other through HandWired into folder a and through a session
// into folder b, then compares streams, files, counters and on-wrist changes. The values must be
// identical, not just close.
TEST(DeviceSession, GivesWhatTheHandMadeWiringGives) {
  const std::vector<Packet> packets = walk(4, 150.0);
  TempFolder base("session_same");
  std::filesystem::create_directories(base.path() / "a");
  std::filesystem::create_directories(base.path() / "b");

  HandWired h(kGeneration4, base.str().c_str());
  // The beat files go under the base folder plus the data name, the other files into the folder
  // given. With the name "a" both are the same directory, so a gets the same set of files as b.
  DeviceManager_initSignalHandlersForOfflineFromMemoryDump(h.dm, (base.path() / "a").c_str(), "a", &kGeneration4,
                                                           kStart);
  for (const Packet &p : packets) h.handle(p.payload(), p.characteristic);
  // Closing writes out what is still buffered; the files are read back further down.
  DeviceManager_closeFiles(h.dm);

  Seen s;
  const DeviceSessionCallbacks callbacks = recordingCallbacks(s);
  DeviceSession *session = nullptr;
  DeviceSession_init(&session, &kGeneration4, 64.0, &callbacks);
  ASSERT_NE(session, nullptr);
  ASSERT_EQ(DeviceSession_setUpOffline(session, (base.path() / "b").c_str(), kStart), TAVRIC_SESSION_OK);
  for (const Packet &p : packets) {
    ASSERT_EQ(DeviceSession_handle(session, p.payload(), 20, p.characteristic), TAVRIC_SESSION_OK);
  }
  // Finishing comes before any comparison, as the files must be complete by then. The counters can
  // still be read until the session is deallocated.
  DeviceSession_finish(session);

  const auto sameTimed = [](const Timed &a, const Timed &b) { return sameFloat(a.value, b.value) && a.time == b.time; };
  const auto sameResult = [](const Result &a, const Result &b) {
    return a.code == b.code && sameFloat(a.value, b.value) && a.time == b.time;
  };
  expectSame(h.bvp, s.bvp, "bvp", sameTimed);
  expectSame(h.gsr, s.eda, "eda", sameTimed);
  expectSame(h.accTimes, s.accTimes, "acc", [](double a, double b) { return a == b; });
  expectSame(h.hr, s.hr, "heart rate", sameResult);
  expectSame(h.ibi, s.ibi, "intervals", sameResult);
  expectSame(h.steps, s.steps, "steps", sameResult);
  // The period is left out of this comparison.
  expectSame(h.met, s.met, "MET", [](const MetReport &a, const MetReport &b) {
    return a.steps == b.steps && a.met == b.met && a.temperature == b.temperature && a.time == b.time;
  });
  // Two empty streams would compare as equal, so these make sure there was something to compare.
  EXPECT_GT(s.hr.size(), 100u);
  EXPECT_GT(s.steps.size(), 20u);
  // The files too, as tavric-decode lays them out, every one in the folder,
  // byte for byte; but the raw beat intervals of the .dat file, whose first
  // beats depend on the beat detector's integrator, which every detector of
  // the process shares and the first run left behind.
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(base.path() / "a")) {
    names.push_back(e.path().filename().string());
    // The name is already in the list at this point, so a skipped file still counts in the
    // comparison of folder sizes.
    if (names.back().find("_IBI") != std::string::npos) continue;
    EXPECT_EQ(readBytes(e.path()), readBytes(base.path() / "b" / names.back())) << names.back();
  }
  // readBytes gives an empty vector for a missing file, so an empty file in a would match one
  // absent from b. The count guards against that, and against extra files in b.
  EXPECT_EQ(names.size(), static_cast<size_t>(std::distance(std::filesystem::directory_iterator(base.path() / "b"),
                                                            std::filesystem::directory_iterator())));
  EXPECT_TRUE(std::filesystem::exists(base.path() / "b" / "1500000000.25000_IBI.dat"));
  EXPECT_FALSE(readBytes(base.path() / "b" / "BVP").empty());

  const DeviceSessionCounters c = DeviceSession_counters(session);
  EXPECT_EQ(c.lost[0] + c.lost[1] + c.lost[2], 0);
  EXPECT_EQ(c.refused, 0);
  int64_t handled = 0;
  for (int64_t n : c.packets) handled += n;
  EXPECT_EQ(handled, static_cast<int64_t>(packets.size()));
  // On-wrist changes: exactly where the conductances cross 0.015, and the
  // time on the wrist is that of the EDA samples after an "on".
  std::vector<Result> expected;
  int state = 0;
  double onSeconds = 0.0;
  for (const Timed &g : s.eda) {
    // The rule worked out a second time, independently of the session: off turns on at 0.015f or
    // above, on turns off below it, and NaN fails both comparisons and keeps the state. The f
    // matters: 0.015f is slightly less than the double 0.015, so a double threshold would reject a
    // value exactly on it.
    const int next = state == 0 && g.value >= 0.015f ? 1 : state == 1 && g.value < 0.015f ? 0 : state;
    if (next != state) expected.push_back({next, 0.0f, g.time});
    state = next;
    // The sample that switches to "on" counts and the one that switches to "off" does not. At 16
    // samples a second, 160 samples on the wrist make 10 s.
    if (state == 1) onSeconds += 1.0 / 16;
  }
  ASSERT_FALSE(expected.empty());
  expectSame(expected, s.onWrist, "on-wrist changes", sameResult);
  EXPECT_NEAR(c.onWristSeconds, onSeconds, 1e-9);
  DeviceSession_dealloc(session);
}

// A decode writes no process-wide value: whatever the default beat
// detector's shared integrator holds (a live run in the same process, an
// earlier decode), the decode's intervals and heart rates are the same, and
// the shared value is left as it was.
TEST(DeviceSession, OfflineDecodeNeitherReadsNorWritesTheSharedIntegrator) {
  const std::vector<Packet> packets = walk(4, 120.0);
  TempFolder base("session_integrator");
  std::vector<Seen> runs(2);
  const float shared[] = {0.0f, -1234.5f};
  for (size_t r = 0; r < runs.size(); ++r) {
    SCOPED_TRACE(shared[r]);
    const std::filesystem::path folder = base.path() / std::to_string(r);
    std::filesystem::create_directories(folder);
    const DeviceSessionCallbacks callbacks = recordingCallbacks(runs[r]);
    DeviceSession *session = nullptr;
    DeviceSession_init(&session, &kGeneration4, 64.0, &callbacks);
    ASSERT_NE(session, nullptr);
    integratorState = shared[r];
    ASSERT_EQ(DeviceSession_setUpOffline(session, folder.c_str(), kStart), TAVRIC_SESSION_OK);
    for (const Packet &p : packets) DeviceSession_handle(session, p.payload(), 20, p.characteristic);
    DeviceSession_finish(session);
    DeviceSession_dealloc(session);
    EXPECT_EQ(integratorState, shared[r]);
  }
  integratorState = 0.0f;
  // Every file, the beat intervals of the .dat files included.
  size_t files = 0;
  for (const auto &e : std::filesystem::directory_iterator(base.path() / "0")) {
    ++files;
    const std::string name = e.path().filename().string();
    EXPECT_EQ(readBytes(e.path()), readBytes(base.path() / "1" / name)) << name;
  }
  EXPECT_GT(files, 10u);
  EXPECT_FALSE(readBytes(base.path() / "0" / "1500000000.25000_IBI.dat").empty());
  ASSERT_GT(runs[0].hr.size(), 50u);
}

// Two wristbands, two live sessions fed packet by packet in turn: each
// session's default beat detector keeps its own integrator, so each finds
// the beats it finds alone (sharing one, they found each other's: 286
// intervals against 45), and the process-wide value stays the bridge's.
TEST(DeviceSession, TwoLiveSessionsKeepTheirBeatsApart) {
  const std::vector<Packet> first = walk(4, 120.0);
  sim::Config other;
  other.durationSeconds = 120.0;
  other.seed = 9;
  const std::vector<Packet> second = sim::simulate(other).packets;
  TempFolder base("session_two_live");
  const auto live = [&](const char *run) {
    DeviceSession *session = nullptr;
    DeviceSession_init(&session, &kGeneration4, 64.0, nullptr);
    EXPECT_EQ(DeviceSession_setUpLive(session, base.str().c_str(), run, "data"), TAVRIC_SESSION_OK);
    return session;
  };
  // Every interval the beat detector closed (its raw IBI buffer).
  const auto beats = [](DeviceSession *session) {
    const IBICircularBuffer *raw = DeviceSession_deviceManager(session)->beatIbiManager->rawBuffer;
    std::vector<float> out;
    for (int i = 0; i < raw->writeIndex; ++i) out.push_back(raw->entries[i].ibi);
    return out;
  };
  const std::vector<Packet> *streams[2] = {&first, &second};
  std::vector<float> alone[2];
  for (int k = 0; k < 2; ++k) {
    DeviceSession *session = live("alone");
    for (const Packet &p : *streams[k]) DeviceSession_handle(session, p.payload(), 20, p.characteristic);
    alone[k] = beats(session);
    DeviceSession_dealloc(session);
  }
  integratorState = 321.0f;
  DeviceSession *sessions[2] = {live("a"), live("b")};
  for (size_t i = 0; i < std::max(first.size(), second.size()); ++i) {
    for (int k = 0; k < 2; ++k) {
      if (i < streams[k]->size()) {
        const Packet &p = (*streams[k])[i];
        DeviceSession_handle(sessions[k], p.payload(), 20, p.characteristic);
      }
    }
  }
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    EXPECT_GT(alone[k].size(), 30u);
    EXPECT_EQ(beats(sessions[k]), alone[k]);
    DeviceSession_dealloc(sessions[k]);
  }
  EXPECT_EQ(integratorState, 321.0f);
  integratorState = 0.0f;
}

// Feeds the same thinned recording to two sessions, without and with the robust callbacks, so the
// loss counts have to come out the same either way.
TEST(DeviceSession, CountsLostPacketsAndAsksForRobustAnalyticsOnlyWhenACallbackIsSet) {
  std::vector<Packet> packets = walk(4, 60.0);
  std::vector<Packet> kept;
  int bvpSeen = 0, accSeen = 0, droppedBvp = 0, droppedAcc = 0;
  for (const Packet &p : packets) {
    // Every 40th BVP and every 30th acceleration packet lost, never two in a row.
    if (p.characteristic == sim::kBvp && ++bvpSeen % 40 == 0) {
      ++droppedBvp;
      continue;
    }
    if (p.characteristic == sim::kAcc && ++accSeen % 30 == 0) {
      ++droppedAcc;
      continue;
    }
    kept.push_back(p);
  }
  ASSERT_GT(droppedBvp, 5);
  for (bool robust : {false, true}) {
    SCOPED_TRACE(robust ? "robust" : "default only");
    TempFolder base(robust ? "session_lost_robust" : "session_lost");
    Seen s;
    DeviceSessionCallbacks callbacks = recordingCallbacks(s);
    if (robust) {
      // These have to be in place before DeviceSession_init is given the callbacks.
      callbacks.robustHeartRate = [](void *u, double, float, float, int) { ++seen(u).robustHr; };
      callbacks.robustSteps = [](void *u, double, int32_t, float) { ++seen(u).robustSteps; };
    }
    DeviceSession *session = nullptr;
    DeviceSession_init(&session, &kGeneration4, 64.0, &callbacks);
    ASSERT_EQ(DeviceSession_setUpOffline(session, base.str().c_str(), kStart), TAVRIC_SESSION_OK);
    EXPECT_EQ(DeviceSession_deviceManager(session)->robustAnalytics != nullptr, robust);
    for (const Packet &p : kept) DeviceSession_handle(session, p.payload(), 20, p.characteristic);
    DeviceSession_finish(session);
    const DeviceSessionCounters c = DeviceSession_counters(session);
    // Index 0 counts BVP and index 2 acceleration. Nothing was taken from the kind at index 1, so
    // a loss there would be a false one.
    EXPECT_EQ(c.lost[0], droppedBvp);
    EXPECT_EQ(c.lost[2], droppedAcc);
    EXPECT_EQ(c.lost[1], 0);
    // Filled samples keep every stream on its clock.
    EXPECT_NEAR(s.bvp.back().time - kStart, 60.0, 0.2);
    if (robust) {
      // About 30 results in 60 s is one every two seconds, with a margin of two.
      EXPECT_NEAR(s.robustHr, 30, 2);
      EXPECT_NEAR(s.robustSteps, 30, 2);
    }
    DeviceSession_dealloc(session);
  }
}

// The callbacks keep their signatures; a callback asks the session whether
// the sample it is passed was made up for a lost packet. Exactly the
// fillers of the lost packets are marked: eleven BVP samples and six
// acceleration samples a packet.
TEST(DeviceSession, ACallbackLearnsWhichSamplesWereFilled) {
  std::vector<Packet> kept;
  int bvpSeen = 0, accSeen = 0, droppedBvp = 0, droppedAcc = 0;
  for (const Packet &p : walk(4, 30.0)) {
    if (p.characteristic == sim::kBvp && ++bvpSeen % 25 == 0) {
      ++droppedBvp;
    } else if (p.characteristic == sim::kAcc && ++accSeen % 20 == 0) {
      ++droppedAcc;
    } else {
      kept.push_back(p);
    }
  }
  struct Marks {
    DeviceSession *session = nullptr;
    int bvp = 0, acc = 0, eda = 0, bvpRows = 0;
  } marks;
  DeviceSessionCallbacks callbacks{};
  callbacks.userData = &marks;
  callbacks.bvp = [](void *u, double, float, int, int) {
    auto &m = *static_cast<Marks *>(u);
    m.bvp += DeviceSession_sampleFilled(m.session);
    ++m.bvpRows;
  };
  callbacks.acc = [](void *u, double, int, int, int) {
    auto &m = *static_cast<Marks *>(u);
    m.acc += DeviceSession_sampleFilled(m.session);
  };
  callbacks.eda = [](void *u, double, float, int, int) {
    auto &m = *static_cast<Marks *>(u);
    m.eda += DeviceSession_sampleFilled(m.session);
  };
  TempFolder base("session_filled");
  DeviceSession_init(&marks.session, &kGeneration4, 64.0, &callbacks);
  ASSERT_EQ(DeviceSession_setUpOffline(marks.session, base.str().c_str(), kStart), TAVRIC_SESSION_OK);
  for (const Packet &p : kept) DeviceSession_handle(marks.session, p.payload(), 20, p.characteristic);
  // A packet lost at the very end is never seen missing, so never filled:
  // the session's own count of lost packets is what was filled.
  const DeviceSessionCounters c = DeviceSession_counters(marks.session);
  ASSERT_GT(c.lost[0], 3);
  ASSERT_GT(c.lost[2], 3);
  EXPECT_LE(c.lost[0], droppedBvp);
  EXPECT_LE(c.lost[2], droppedAcc);
  EXPECT_EQ(marks.bvp, 11 * c.lost[0]);
  EXPECT_EQ(marks.acc, 6 * c.lost[2]);
  EXPECT_EQ(marks.eda, 0);
  EXPECT_GT(marks.bvpRows, marks.bvp);
  EXPECT_EQ(DeviceSession_sampleFilled(marks.session), 0);  // between packets
  EXPECT_EQ(DeviceSession_sampleFilled(nullptr), 0);
  DeviceSession_dealloc(marks.session);
}

// Goes through the result codes in the order a caller can meet them: no generation, no set-up,
// then a bad packet on a session that is ready.
TEST(DeviceSession, SaysWhyAPacketWasNotDecoded) {
  const std::vector<Packet> packets = walk(4, 2.0);
  const auto bvpPacket =
      std::find_if(packets.begin(), packets.end(), [](const Packet &p) { return p.characteristic == sim::kBvp; });
  // Has to stop the test here, as the next line dereferences the iterator.
  ASSERT_NE(bvpPacket, packets.end());
  const uint8_t *payload = bvpPacket->payload();
  const DeviceInfo noGeneration = makeInfo("A1B2C3", 0, 1, 2, 3, 4, 2, 400);
  TempFolder base("session_refused");

  DeviceSession *unknown = nullptr;
  // Generation 0 still yields a session; the refusal comes from the set-up and from each packet.
  DeviceSession_init(&unknown, &noGeneration, 64.0, nullptr);
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(DeviceSession_setUpOffline(unknown, base.str().c_str(), kStart), TAVRIC_SESSION_NO_GENERATION);
  // This session has no set-up either, so the missing generation is reported ahead of it.
  EXPECT_EQ(DeviceSession_handle(unknown, payload, 20, 0), TAVRIC_SESSION_NO_GENERATION);
  EXPECT_EQ(DeviceSession_setUpWith(unknown, base.str().c_str(), nullptr, nullptr), TAVRIC_SESSION_NO_GENERATION);
  DeviceSession_dealloc(unknown);

  DeviceSession *s = nullptr;
  DeviceSession_init(&s, &kGeneration4, 64.0, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(DeviceSession_handle(s, payload, 20, 0), TAVRIC_SESSION_NO_SET_UP);
  // A start at or before 1970 is refused by the set-up itself.
  EXPECT_EQ(DeviceSession_setUpOffline(s, base.str().c_str(), 0.0), TAVRIC_SESSION_NO_SET_UP);
  EXPECT_EQ(DeviceSession_handle(s, payload, 20, 0), TAVRIC_SESSION_NO_SET_UP);
  // A refused set-up does not spoil the session: a later valid one makes it ready.
  ASSERT_EQ(DeviceSession_setUpOffline(s, base.str().c_str(), kStart), TAVRIC_SESSION_OK);
  // One byte under 20 is too short, while 21 is accepted, so the length is a minimum. The good
  // packet comes last and shows that the refusals before it did not stop the session.
  const struct {
    const uint8_t *payload;
    size_t length;
    int index;
    int expected;
  } cases[] = {
      {payload, 19, 0, TAVRIC_SESSION_SHORT_PACKET}, {payload, 20, 7, TAVRIC_SESSION_BAD_INDEX},
      {payload, 20, -1, TAVRIC_SESSION_BAD_INDEX},   {nullptr, 20, 0, TAVRIC_SESSION_NULL},
      {payload, 21, 0, TAVRIC_SESSION_OK},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " bytes, index " + std::to_string(c.index));
    EXPECT_EQ(DeviceSession_handle(s, c.payload, c.length, c.index), c.expected);
  }
  const DeviceSessionCounters counters = DeviceSession_counters(s);
  // Only refused packets count here; the refused set-up with start 0.0 adds nothing.
  EXPECT_EQ(counters.refused, 6);  // two before the set-up, four above
  EXPECT_EQ(counters.packets[0], 1);
  // A set-up of the caller's own that records nothing (or none at all)
  // leaves the session refusing packets, as a refused offline set-up does.
  const DeviceSessionSetUp setUps[] = {nullptr, [](void *, DeviceManager *, const DeviceInfo *) {}};
  // The session was ready before this loop, so each pass also shows that an earlier good set-up
  // does not survive a failed one.
  for (DeviceSessionSetUp setUp : setUps) {
    EXPECT_EQ(DeviceSession_setUpWith(s, base.str().c_str(), setUp, nullptr), TAVRIC_SESSION_NO_SET_UP);
    EXPECT_EQ(DeviceSession_handle(s, payload, 20, 0), TAVRIC_SESSION_NO_SET_UP);
  }
  DeviceSession_dealloc(s);

  EXPECT_EQ(DeviceSession_handle(nullptr, payload, 20, 0), TAVRIC_SESSION_NULL);
  for (double rate : {std::numeric_limits<double>::quiet_NaN(), 0.0, 2000.0}) {
    DeviceSession *p = nullptr;
    // Starting from a live session makes the check mean something: a pointer that was null all
    // along would pass even if a refused rate left the old value in place. Nothing needs freeing
    // afterwards.
    DeviceSession_init(&p, &kGeneration4, 64.0, nullptr);
    DeviceSession_init(&p, &kGeneration4, rate, nullptr);  // releases the first, stores nothing
    EXPECT_EQ(p, nullptr) << rate;
  }
}

// Tests the rule on its own, on both sides of the threshold and from both states. The threshold
// itself counts as on, and NaN leaves either state as it was.
TEST(DeviceSession, OnWristRule) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    int state;
    float g;
    int next;
  } cases[] = {{0, 0.015f, 1}, {0, 0.0149f, 0}, {1, 0.015f, 1}, {1, 0.0149f, 0}, {0, nan, 0}, {1, nan, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.state) + " " + std::to_string(c.g));
    EXPECT_EQ(DeviceSession_onWristStateAfter(c.state, c.g), c.next);
  }
}

}  // namespace
