// Packets of every generation and characteristic index through the whole
// device path: a device session (sample rate 64) with one of the three
// recording set-ups, the memory dump recording every signal file, MET.csv,
// INFO and the IBI files into a temporary folder. Hostile call orders are
// mixed in: counter resets, the set-up run again mid-stream on the same
// device manager or by the session (a new one), files closed mid-stream.
//
// Input: byte 0 picks the device (generation = b % 5, bit 3 the 16 Hz EDA
// firmware, bit 4 the generation-3 delta firmware, bits 5-7 the known device
// IDs); then records of one control byte and up to 20 payload bytes, each
// copied into an exactly 20-byte heap buffer. Control: index = c % 9 - 1;
// c in 0xF0..0xF4 are the call-order events instead of a packet.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "tavric/device/device_manager.h"
#include "tavric/device/device_session.h"
#include "tavric/device/recording_setup.h"
#include "tavric/packets/packet_handler.h"
#include "tavric/platform/log.h"

namespace {

[[noreturn]] void fail() { __builtin_trap(); }

constexpr double kStart = 1500000000.7;
std::filesystem::path gRoot;
std::string gRunFolder;

// The timestamps each signal has reached: a later sample is never dated before.
struct Clocks {
  double bvp = 0, gsr = 0, acc = 0, temperature = 0, battery = 0;
};

struct Wiring {
  DeviceSession *session = nullptr;
  Clocks clocks;
  int onWrist = 0;  // as the session's changes say
};

Wiring &of(void *u) { return *static_cast<Wiring *>(u); }

void monotonic(double &seen, double now) {
  if (now < seen) fail();
  seen = now;
}

// Results the analytics hand back must be numbers where the data was.
DeviceSessionCallbacks checks(Wiring &w) {
  DeviceSessionCallbacks c{};
  c.userData = &w;
  c.bvp = [](void *u, double t, float, int, int) { monotonic(of(u).clocks.bvp, t); };
  c.eda = [](void *u, double t, float g, int, int) {
    if (g < 0.0f) fail();  // conductance is never negative
    monotonic(of(u).clocks.gsr, t);
  };
  c.onWrist = [](void *u, double, int on) {
    // A change is one: off to on, or on to off.
    if (on != 1 - of(u).onWrist) fail();
    of(u).onWrist = on;
  };
  c.acc = [](void *u, double t, int, int, int) { monotonic(of(u).clocks.acc, t); };
  c.battery = [](void *u, double t, float level, int) {
    if (!(level >= 0.0f && level <= 1.0f)) fail();
    monotonic(of(u).clocks.battery, t);
  };
  c.temperature = [](void *u, double t, float, int raw) {
    if (!std::isfinite(DeviceManager_temperatureFromRaw(DeviceSession_deviceManager(of(u).session), raw))) fail();
    monotonic(of(u).clocks.temperature, t);
  };
  // Dated by the BVP clock; recorded by the count in its word, as a decoder does.
  c.tag = [](void *u, double t, uint32_t word) {
    if (!(t > 0.0) || t != DeviceSession_deviceManager(of(u).session)->bvpTimestamp) fail();
    DeviceManager_addSampleToTag(DeviceSession_deviceManager(of(u).session), static_cast<int>(word & 0xFFFF), 64.0);
  };
  c.errorReport = [](void *, const uint8_t *payload) {
    volatile uint8_t sink = payload[0] ^ payload[19];
    (void)sink;
  };
  c.interval = [](void *, double t, float ibi, int) {
    if (!(ibi > 0.0f) || !std::isfinite(t)) fail();
  };
  c.heartRate = [](void *, double t, float, int) {
    if (!std::isfinite(t)) fail();
  };
  c.met = [](void *, float, float, int steps, float, double) {
    if (steps < 0) fail();
  };
  return c;
}

// The six IDs with an EDA offset, an unlisted one and none.
const char *kKnownIds[] = {"", "084D03", "5E6D03", "6E6D03", "252103", "593E03", "3F2103", "A01A2B"};

// The input's length picks the set-up, so the recorders of all three are
// exercised: the memory dump (every file, a day of rings), the folder set-up
// (IBI files, 20-minute rings) and the live set-up of a host-driven run.
enum class SetUp { kMemoryDump, kFolder, kLive };
SetUp gSetUp = SetUp::kMemoryDump;

void setUp(void *, DeviceManager *dm, const DeviceInfo *info) {
  switch (gSetUp) {
    case SetUp::kMemoryDump:
      DeviceManager_initSignalHandlersForOfflineFromMemoryDump(dm, gRunFolder.c_str(), "data", info, kStart);
      break;
    case SetUp::kFolder:
      DeviceManager_initSignalHandlersForOfflineFolder(dm, gRunFolder.c_str(), "data", info, kStart);
      break;
    case SetUp::kLive:
      DeviceManager_initSignalHandlers(dm, "run", "data", info);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  tavric_setLogHandler([](void *, int, const char *, const char *) {}, nullptr);
  char pattern[] = "/tmp/tavric_fuzz_device_XXXXXX";
  if (!mkdtemp(pattern)) std::abort();
  gRoot = pattern;
  std::filesystem::create_directories(gRoot / "data");
  std::filesystem::create_directories(gRoot / "run");
  gRunFolder = (gRoot / "run").string();
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(gRoot, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  DeviceInfo info{};
  info.generation = data[0] % 5;
  const bool eda16Hz = (data[0] >> 3) & 1;
  info.version5 = eda16Hz ? 2 : 1;
  info.version6 = eda16Hz ? 318 : 317;
  info.version2 = ((data[0] >> 4) & 1) ? 2 : (data[0] & 1 ? 3 : 4);
  info.version3 = 1;
  std::snprintf(info.deviceId, sizeof info.deviceId, "%s", kKnownIds[data[0] >> 5]);

  gSetUp = size % 4 == 0 ? SetUp::kMemoryDump : size % 4 == 1 ? SetUp::kFolder : SetUp::kLive;
  const bool decodable = info.generation >= 2;
  Wiring w;
  const DeviceSessionCallbacks callbacks = checks(w);
  DeviceSession_init(&w.session, &info, 64.0, &callbacks);
  if (!w.session) return 0;
  const int expected = decodable ? TAVRIC_SESSION_OK : TAVRIC_SESSION_NO_GENERATION;
  if (DeviceSession_setUpWith(w.session, gRoot.c_str(), setUp, nullptr) != expected) fail();

  int64_t handled = 0, refused = 0;
  auto *payload = static_cast<uint8_t *>(std::malloc(TAVRIC_PACKET_PAYLOAD_SIZE));
  size_t pos = 1;
  while (pos < size) {
    const uint8_t control = data[pos++];
    switch (control) {
      case 0xF0: PacketHandler_resetCounters(DeviceSession_packetHandler(w.session)); continue;
      case 0xF1:
        // A second set-up of the same manager replaces every recorder.
        if (decodable) setUp(nullptr, DeviceSession_deviceManager(w.session), &info);
        w.clocks = Clocks{};
        continue;
      case 0xF2: DeviceSession_finish(w.session); continue;
      case 0xF3: DeviceManager_saveInfoFile(DeviceSession_deviceManager(w.session)); continue;
      case 0xF4:
        // The session's own: a new device manager, the on-wrist state from off.
        if (DeviceSession_setUpWith(w.session, gRoot.c_str(), setUp, nullptr) != expected) fail();
        w.clocks = Clocks{};
        w.onWrist = 0;
        continue;
      default: break;
    }
    std::memset(payload, 0, TAVRIC_PACKET_PAYLOAD_SIZE);
    const size_t n = size - pos < TAVRIC_PACKET_PAYLOAD_SIZE ? size - pos : TAVRIC_PACKET_PAYLOAD_SIZE;
    std::memcpy(payload, data + pos, n);
    pos += n;
    const int index = control % 9 - 1;
    const int result = DeviceSession_handle(w.session, payload, TAVRIC_PACKET_PAYLOAD_SIZE, index);
    const int want = !decodable ? TAVRIC_SESSION_NO_GENERATION
                     : index < 0 || index > 6 ? TAVRIC_SESSION_BAD_INDEX
                                              : TAVRIC_SESSION_OK;
    if (result != want) fail();
    ++(result == TAVRIC_SESSION_OK ? handled : refused);
  }
  std::free(payload);
  DeviceSession_finish(w.session);
  // Every call is counted once, as handled (by index) or refused; a loss is
  // never negative.
  const DeviceSessionCounters c = DeviceSession_counters(w.session);
  int64_t counted = 0;
  for (int64_t k : c.packets) counted += k;
  if (counted != handled || c.refused != refused) fail();
  for (int64_t k : c.lost) {
    if (k < 0) fail();
  }
  DeviceSession_dealloc(w.session);

  // Every input starts from empty folders.
  for (const char *sub : {"run", "data"}) {
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(gRoot / sub, ec)) std::filesystem::remove(entry, ec);
  }
  return 0;
}
