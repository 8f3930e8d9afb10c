// A long streaming run of a generation-4 wristband through the live path (a
// device session with the live recording set-up, wired as the host bridge
// wires it), with lost packets, lost bursts of every length
// up to past the sequence period, and an hour in which the acceleration
// stream is absent. Each run happens in a freshly forked process, because the
// beat detector's integrator and the EDA calibration are process-wide and a
// second run in the same process would not start where the first did.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tavric/device/device_manager.h"
#include "tavric/device/device_session.h"
#include "tavric/device/real_time_clock.h"
#include "tavric/device/recording_setup.h"
#include "tavric/packets/packet_handler.h"
#include "tavric/platform/log.h"
#include "tools/simulator/simulator.h"

#if defined(__SANITIZE_ADDRESS__)
#define SOAK_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SOAK_UNDER_ASAN 1
#endif
#endif
#ifdef SOAK_UNDER_ASAN
#include <sanitizer/allocator_interface.h>
#include <sanitizer/lsan_interface.h>
#define SOAK_TEST_NAME OneHourLiveGen4UnderSanitizer
constexpr double kDefaultHours = 1.0;
#else
#define SOAK_TEST_NAME TwentyFourHoursLiveGen4
constexpr double kDefaultHours = 24.0;
#endif

namespace {

namespace sim = tavric::sim;
using sim::Packet;
using sim::kAcc;
using sim::kBvp;
using sim::kEda;
using sim::kTemperature;

constexpr double kStart = 1700000000.0;
double gSimulatedNow = 0.0;  // stream time of the packet being handled, s

}  // namespace

// The run's clock: the wristband's packets arrive in real time, so the clock
// that dates each signal's first sample reads the start plus the stream time.
// Defining it here keeps the library's clock object out of the link, and makes
// two runs of the same packets comparable bit for bit.
long double timeIntervalSince1970(void) { return static_cast<long double>(kStart + gSimulatedNow); }

namespace {

constexpr int kMaxSamples = 64;  // memory samples: one per simulated hour, or finer for short runs

enum Signal { kBvpOut, kGsrOut, kAccOut, kTempOut, kBatteryOut, kTagOut, kHrOut, kIbiOut, kMetOut, kStepOut, kSignals };
constexpr const char *kSignalNames[kSignals] = {"BVP", "EDA", "acceleration", "temperature", "battery",
                                                "tag", "heart rate", "IBI", "MET", "step"};

// What a run reports to the parent, through a pipe: plain data only.
struct Report {
  uint64_t digest;
  long count[kSignals];
  long nonFinite[kSignals];     // NaN or infinite values (or times)
  long backwards[kSignals];     // times earlier than the signal's previous time
  double firstBackwardsAt[kSignals];
  long onWristChanges;
  long ibiDuringAccGap;
  long metDuringAccGap;
  long accDuringAccGap;
  long accAfterAccGap;
  int samples;
  double sampleHour[kMaxSamples];
  double heapBytes[kMaxSamples];
  double rssBytes[kMaxSamples];
  double maxRssBytes[kMaxSamples];
  long hrSince[kMaxSamples];   // heart rates and intervals since the previous memory sample
  long ibiSince[kMaxSamples];
  double heapBefore;  // before the run's objects were created
  double wallSeconds;
  long packetsSent, packetsDropped;
  int leaks;  // sanitizer builds: the leak checker found unreachable blocks
};

double heapInUse() {
#ifdef SOAK_UNDER_ASAN
  return static_cast<double>(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd);
#endif
}

double rssNow() {
  long pages = 0, resident = 0;
  if (FILE *f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

double maxRss() {
  struct rusage u {};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) * 1024.0;
}

// FNV-1a over every output, in order, each preceded by its signal.
class Digest {
 public:
  template <typename T>
  void add(const T &value) {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    for (unsigned char b : bytes) h_ = (h_ ^ b) * 0x100000001b3ull;
  }
  uint64_t value() const { return h_; }

 private:
  uint64_t h_ = 0xcbf29ce484222325ull;
};

constexpr double kAccGapFrom = 10 * 3600.0, kAccGapTo = 11 * 3600.0;

struct Run {
  Report r{};
  Digest digest;
  double last[kSignals] = {};
  double lastStep[8] = {};
  double hours = 0;

  bool inAccGap() const { return hours >= 11.5 && gSimulatedNow >= kAccGapFrom && gSimulatedNow < kAccGapTo; }

  void out(Signal s, double time, float value) {
    ++r.count[s];
    if (!std::isfinite(value) || !std::isfinite(time)) ++r.nonFinite[s];
    if (time < last[s]) {
      if (r.backwards[s]++ == 0) r.firstBackwardsAt[s] = time - kStart;
    }
    last[s] = time;
    digest.add(static_cast<int>(s));
    digest.add(time);
    digest.add(value);
  }
};

Run *gRun = nullptr;

// What the bridge would send up is what is checked and digested here (a NaN
// BVP value is not sent, and counted).
DeviceSessionCallbacks callbacks() {
  DeviceSessionCallbacks c{};
  c.bvp = [](void *, double t, float v, int, int) { gRun->out(kBvpOut, t, v); };
  c.eda = [](void *, double t, float g, int, int) { gRun->out(kGsrOut, t, g); };
  c.onWrist = [](void *, double, int on) {
    ++gRun->r.onWristChanges;
    gRun->digest.add(on);
  };
  c.acc = [](void *, double t, int x, int y, int z) {
    gRun->out(kAccOut, t, static_cast<float>(x * 65536 + y * 256 + z));
    if (gRun->inAccGap()) ++gRun->r.accDuringAccGap;
    if (gSimulatedNow >= kAccGapTo) ++gRun->r.accAfterAccGap;
  };
  c.temperature = [](void *, double t, float celsius, int) { gRun->out(kTempOut, t, celsius); };
  c.battery = [](void *, double t, float level, int) { gRun->out(kBatteryOut, t, level); };
  c.tag = [](void *, double t, uint32_t) { gRun->out(kTagOut, t, 0.0f); };
  c.heartRate = [](void *, double t, float hr, int quality) {
    gRun->out(kHrOut, t, hr);
    ++gRun->r.hrSince[gRun->r.samples < kMaxSamples ? gRun->r.samples : kMaxSamples - 1];
    gRun->digest.add(quality);
  };
  c.interval = [](void *, double t, float ibi, int validity) {
    gRun->out(kIbiOut, t, ibi);
    ++gRun->r.ibiSince[gRun->r.samples < kMaxSamples ? gRun->r.samples : kMaxSamples - 1];
    if (gRun->inAccGap()) ++gRun->r.ibiDuringAccGap;
    gRun->digest.add(validity);
  };
  c.met = [](void *, float time, float met, int steps, float temperature, double period) {
    gRun->out(kMetOut, time, met);
    if (!std::isfinite(temperature) || period != 60.0) ++gRun->r.nonFinite[kMetOut];
    gRun->digest.add(steps);
    gRun->digest.add(temperature);
    if (gRun->inAccGap()) ++gRun->r.metDuringAccGap;
  };
  // Each step counter keeps its own clock.
  c.step = [](void *, double t, int type, float cadence) {
    Run &run = *gRun;
    ++run.r.count[kStepOut];
    if (!std::isfinite(cadence) || !std::isfinite(t)) ++run.r.nonFinite[kStepOut];
    double &last = run.lastStep[type & 7];
    if (t < last && run.r.backwards[kStepOut]++ == 0) run.r.firstBackwardsAt[kStepOut] = t - kStart;
    last = t;
    run.digest.add(static_cast<int>(kStepOut));
    run.digest.add(type);
    run.digest.add(cadence);
    run.digest.add(t);
  };
  return c;
}

// The wristband's day, and what the radio loses of it.
std::vector<Packet> dayOfPackets(double hours, long &dropped) {
  sim::Config config;
  config.generation = 4;
  config.eda16Hz = true;
  config.durationSeconds = hours * 3600.0;
  config.seed = 24;
  // A bench day: the band held at skin temperature and a strap that keeps
  // the arm swing out of the optics, so that beats stay detectable all day.
  config.skinTemperature = 33.0;
  config.motionCoupling = 0.0;
  // A long walk in the second quarter.
  config.activities = {{0.25 * config.durationSeconds, sim::Activity::Walk},
                       {0.5 * config.durationSeconds, sim::Activity::Rest}};
  for (double t = 1800.0; t < config.durationSeconds; t += 3600.0) config.tagTimes.push_back(t);
  const std::vector<Packet> all = sim::simulate(config).packets;

  // Single losses at random, and bursts of one kind: short ones, one just
  // under, at and over the 63-packet BVP period (at 63 the sequence number
  // cannot tell that anything was lost) and the 255-packet EDA/acceleration
  // period; spread over the run.
  struct Burst {
    int characteristic;
    int length;
  };
  constexpr Burst kBursts[] = {{kBvp, 5},   {kBvp, 62}, {kBvp, 63}, {kBvp, 64},  {kBvp, 200},
                               {kEda, 3},   {kEda, 254}, {kEda, 255}, {kEda, 256}, {kAcc, 4},
                               {kAcc, 255}, {kAcc, 300}, {kTemperature, 20}};
  constexpr int kBurstCount = sizeof kBursts / sizeof kBursts[0];
  std::mt19937 rng(20240601);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<Packet> kept;
  kept.reserve(all.size());
  int burst = -1, left = 0;
  double nextBurstAt = config.durationSeconds / (kBurstCount + 1);
  dropped = 0;
  for (const Packet &p : all) {
    const bool accGap = hours >= 11.5 && p.characteristic == kAcc && p.time >= kAccGapFrom && p.time < kAccGapTo;
    if (burst + 1 < kBurstCount && left == 0 && p.time >= nextBurstAt) {
      ++burst;
      left = kBursts[burst].length;
      nextBurstAt += config.durationSeconds / (kBurstCount + 1);
    }
    bool lose = accGap || uniform(rng) < 0.002;
    if (left > 0 && p.characteristic == kBursts[burst].characteristic) {
      --left;
      lose = true;
    }
    if (lose) {
      ++dropped;
      continue;
    }
    kept.push_back(p);
  }
  return kept;
}

void runOnce(const std::vector<Packet> &packets, double hours, Report &report) {
  Run run;
  run.hours = hours;
  gRun = &run;
  gSimulatedNow = 0.0;
  const DeviceInfo info = [] {
    DeviceInfo d{};
    std::strcpy(d.deviceId, "084D03");
    d.generation = 4;
    d.version1 = 1;
    d.version2 = 2;
    d.version3 = 3;
    d.version4 = 4;
    d.version5 = 2;  // with version6 > 317: the 16 Hz EDA format
    d.version6 = 318;
    return d;
  }();

  run.r.heapBefore = heapInUse();
  const auto started = std::chrono::steady_clock::now();
  const DeviceSessionCallbacks c = callbacks();
  DeviceSession *session = nullptr;
  DeviceSession_init(&session, &info, 64.0, &c);
  // The live set-up, its IBI rows dated from the run's start.
  const int setUp = DeviceSession_setUpWith(
      session, "/nonexistent/base",
      [](void *, DeviceManager *dm, const DeviceInfo *device) {
        dm->startTimestamp = kStart;
        DeviceManager_initSignalHandlers(dm, "/nonexistent/run", "AlbaData", device);
      },
      nullptr);
  if (setUp != TAVRIC_SESSION_OK) _exit(4);

  const double sampleEvery = hours * 3600.0 / std::min<double>(kMaxSamples - 1, hours >= 24 ? hours : 24);
  double nextSample = sampleEvery;
  Report &r = run.r;
  auto sample = [&](double at) {
    if (r.samples >= kMaxSamples) return;
    r.sampleHour[r.samples] = at / 3600.0;
    r.heapBytes[r.samples] = heapInUse();
    r.rssBytes[r.samples] = rssNow();
    r.maxRssBytes[r.samples] = maxRss();
    ++r.samples;
  };
  sample(0.0);
  for (const Packet &p : packets) {
    while (p.time >= nextSample) {
      sample(nextSample);
      nextSample += sampleEvery;
    }
    gSimulatedNow = p.time;
    DeviceSession_handle(session, p.payload(), TAVRIC_PACKET_PAYLOAD_SIZE, p.characteristic);
  }
  sample(hours * 3600.0);
  DeviceSession_finish(session);
  DeviceSession_dealloc(session);
  r.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  r.digest = run.digest.value();
#ifdef SOAK_UNDER_ASAN
  r.leaks = __lsan_do_recoverable_leak_check();
#endif
  report = r;
  gRun = nullptr;
}

// Runs the stream in a child forked from this (clean) process; false when the
// child died, with its status in what.
bool runInChild(const std::vector<Packet> &packets, double hours, pid_t &pid, int &readEnd) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  std::fflush(stdout);  // or the child would print the parent's pending lines again
  pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(fds[0]);
    // The decoder reports every lost packet: tens of thousands of lines a
    // day, dropped here. Sanitizer reports go to standard error.
    tavric_setLogHandler([](void *, int, const char *, const char *) {}, nullptr);
    Report report{};
    runOnce(packets, hours, report);
    const char *bytes = reinterpret_cast<const char *>(&report);
    size_t done = 0;
    while (done < sizeof report) {
      const ssize_t n = write(fds[1], bytes + done, sizeof report - done);
      if (n <= 0) _exit(3);
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  readEnd = fds[0];
  return true;
}

bool collect(pid_t pid, int readEnd, Report &report, std::string &what) {
  char *bytes = reinterpret_cast<char *>(&report);
  size_t done = 0;
  while (done < sizeof report) {
    const ssize_t n = read(readEnd, bytes + done, sizeof report - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(readEnd);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) what = "the run died of signal " + std::to_string(WTERMSIG(status));
  else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) what = "the run exited with status " + std::to_string(WEXITSTATUS(status));
  else if (done != sizeof report) what = "the run's report was cut short";
  return what.empty();
}

double soakHours() {
  if (const char *text = std::getenv("TAVRIC_SOAK_HOURS")) {
    const double h = std::atof(text);
    if (h > 0.0) return h;
  }
  return kDefaultHours;
}

// The day is run once, in two fresh processes side by side; the tests below
// read the two reports.
class Soak : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    hours_ = soakHours();
    long dropped = 0;
    const std::vector<Packet> packets = dayOfPackets(hours_, dropped);
    std::printf("soak: %.2f simulated hours, %zu packets handed in, %ld lost%s\n", hours_, packets.size(), dropped,
                hours_ >= 11.5 ? " (acceleration absent from hour 10 to 11)" : "");
    pid_t pids[2];
    int fds[2];
    for (int k = 0; k < 2; ++k) {
      if (!runInChild(packets, hours_, pids[k], fds[k])) {
        failure_ = std::string("fork: ") + std::strerror(errno);
        return;
      }
    }
    for (int k = 0; k < 2; ++k) {
      std::string what;
      if (!collect(pids[k], fds[k], reports_[k], what)) failure_ = "run " + std::to_string(k + 1) + ": " + what;
    }
    if (!failure_.empty()) return;
    const Report &r = reports_[0];
    std::printf("soak: wall time %.1f s and %.1f s (two runs in parallel), %.0fx real time\n", reports_[0].wallSeconds,
                reports_[1].wallSeconds, hours_ * 3600.0 / reports_[0].wallSeconds);
    // The process holds the whole day's packets besides the run's own heap.
    std::printf("soak: %8s %14s %14s %10s %14s %7s %7s\n", "hour", "heap bytes", "run heap", "RSS MiB",
                "peak RSS MiB", "HR", "IBI");
    for (int i = 0; i < r.samples; ++i) {
      std::printf("soak: %8.2f %14.0f %14.0f %10.1f %14.1f %7ld %7ld\n", r.sampleHour[i], r.heapBytes[i],
                  r.heapBytes[i] - r.heapBefore, r.rssBytes[i] / 1048576.0, r.maxRssBytes[i] / 1048576.0,
                  r.hrSince[i], r.ibiSince[i]);
    }
    for (int s = 0; s < kSignals; ++s) std::printf("soak: %-12s %10ld outputs\n", kSignalNames[s], r.count[s]);
    std::printf("soak: digests %016llx %016llx\n", static_cast<unsigned long long>(reports_[0].digest),
                static_cast<unsigned long long>(reports_[1].digest));
  }

  void SetUp() override {
    ASSERT_TRUE(failure_.empty()) << failure_;
    RecordProperty("simulated_hours", std::to_string(hours_));
  }

  static bool accGapRun() { return hours_ >= 11.5; }

  static double hours_;
  static Report reports_[2];
  static std::string failure_;
};

double Soak::hours_ = 0.0;
Report Soak::reports_[2];
std::string Soak::failure_;
using SOAK_TEST_NAME = Soak;

// From the second sampled hour on (the estimators' buffers are all in place
// well before) the heap may not grow beyond a small margin.
TEST_F(SOAK_TEST_NAME, MemoryStaysFlat) {
  const Report &r = reports_[0];
  RecordProperty("wall_seconds", std::to_string(r.wallSeconds));
  RecordProperty("peak_rss_bytes", std::to_string(static_cast<long long>(r.maxRssBytes[r.samples - 1])));
  const double settledAt = std::min(2.0, hours_ / 12.0);
  int settled = 0;
  while (settled < r.samples && r.sampleHour[settled] < settledAt) ++settled;
  ASSERT_LT(settled, r.samples);
  constexpr double kMargin = 64 * 1024;
  for (int i = settled; i < r.samples; ++i) {
    EXPECT_LE(r.heapBytes[i], r.heapBytes[settled] + kMargin) << "heap at hour " << r.sampleHour[i];
  }
  EXPECT_EQ(r.leaks, 0);
}

// Every signal produced output, none of it NaN or infinite, each on a clock
// that never runs backwards, through losses, wrap-arounds and the gap.
TEST_F(SOAK_TEST_NAME, OutputsFiniteAndInTimeOrder) {
  const Report &r = reports_[0];
  for (int s = 0; s < kSignals; ++s) {
    SCOPED_TRACE(kSignalNames[s]);
    EXPECT_GT(r.count[s], 0);
    EXPECT_EQ(r.nonFinite[s], 0);
    EXPECT_EQ(r.backwards[s], 0) << "first at stream time " << r.firstBackwardsAt[s] << " s";
  }
  // Lost BVP packets are filled, except what the sequence number cannot see:
  // every whole period of 63 packets in a burst, and a little for single
  // losses next to a burst.
  const double unseen = 11.0 * (63 + 63 + 189);
  EXPECT_GE(static_cast<double>(r.count[kBvpOut]), hours_ * 3600 * 64 * 0.995 - unseen);
  // One MET report per minute of EDA samples (16 a second).
  EXPECT_NEAR(static_cast<double>(r.count[kMetOut]), std::floor(static_cast<double>(r.count[kGsrOut]) / 960.0), 1.0);
  EXPECT_GT(r.onWristChanges, 0);
  if (accGapRun()) {
    // Without acceleration, beats and MET carry on; acceleration comes back
    // with its packets.
    EXPECT_EQ(r.accDuringAccGap, 0);
    EXPECT_GT(r.ibiDuringAccGap, 3000);
    EXPECT_GE(r.metDuringAccGap, 58);
    EXPECT_GT(r.accAfterAccGap, 0);
  }
}

// A fresh run of the same packets gives the same outputs, bit for bit.
TEST_F(SOAK_TEST_NAME, FreshRunGivesTheSameOutputs) {
  EXPECT_EQ(reports_[0].digest, reports_[1].digest);
  for (int s = 0; s < kSignals; ++s) EXPECT_EQ(reports_[0].count[s], reports_[1].count[s]) << kSignalNames[s];
}

// The estimator needs both streams, so it is silent while acceleration is
// absent; in every other sampled stretch it reports most seconds. A loss the
// sequence numbers cannot see (or the fill when a stream returns) leaves one
// stream's buffer persistently ahead of the other's, and the estimator must
// not stay silent for the rest of the run because of it.
TEST_F(SOAK_TEST_NAME, HeartRateResumesAfterEveryDisturbance) {
  const Report &r = reports_[0];
  for (int i = 1; i < r.samples; ++i) {
    const double from = r.sampleHour[i - 1] * 3600.0, to = r.sampleHour[i] * 3600.0;
    if (to <= from) continue;
    if (accGapRun() && from < kAccGapTo && to > kAccGapFrom) continue;
    EXPECT_GE(static_cast<double>(r.hrSince[i]), 0.5 * (to - from))
        << "heart rates between hour " << r.sampleHour[i - 1] << " and " << r.sampleHour[i];
  }
}

}  // namespace
