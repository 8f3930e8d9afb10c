// Packets of every generation and characteristic index through the whole
// device path: a PacketHandler whose delegate slots feed a DeviceManager the
// way the host glue does (sample rate 64), with the memory-dump offline
// set-up recording every signal file, MET.csv, INFO and the IBI files into a
// temporary folder. Hostile call orders are mixed in: counter resets, the
// set-up run again mid-stream, files closed mid-stream.
//
// Input: byte 0 picks the device (generation = b % 5, bit 3 the 16 Hz EDA
// firmware, bit 4 the generation-3 delta firmware, bits 5-7 the known device
// IDs); then records of one control byte and up to 20 payload bytes, each
// copied into an exactly 20-byte heap buffer. Control: index = c % 9 - 1;
// c in 0xF0..0xF3 are the call-order events instead of a packet.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "tavric/device/device_manager.h"
#include "tavric/device/recording_setup.h"
#include "tavric/packets/packet_handler.h"
#include "tavric/platform/log.h"

namespace {

[[noreturn]] void fail() { __builtin_trap(); }

constexpr float kRate = 64.0f;
constexpr double kStart = 1500000000.7;
std::filesystem::path gRoot;
std::string gRunFolder;

// The timestamps each signal has reached: a later sample is never dated before.
struct Clocks {
  double bvp = 0, gsr = 0, acc = 0, temperature = 0, battery = 0;
};

struct Wiring {
  DeviceManager *dm = nullptr;
  Clocks clocks;
};

void monotonic(double &seen, double now) {
  if (now < seen) fail();
  seen = now;
}

void onBvp(void *u, int first, int second) {
  auto *w = static_cast<Wiring *>(u);
  DeviceManager_addSampleToBvp(w->dm, first, second, kRate);
  monotonic(w->clocks.bvp, w->dm->bvpTimestamp);
}
void onGsr(void *u, uint16_t first, uint16_t second) {
  auto *w = static_cast<Wiring *>(u);
  const float g = DeviceManager_addSampleToGsr(w->dm, first, second, kRate);
  if (g < 0.0f) fail();  // conductance is never negative
  monotonic(w->clocks.gsr, w->dm->gsrTimestamp);
}
void onAcc(void *u, int x, int y, int z) {
  auto *w = static_cast<Wiring *>(u);
  DeviceManager_addSampleToAcc(w->dm, static_cast<int8_t>(x), static_cast<int8_t>(y), static_cast<int8_t>(z), kRate);
  monotonic(w->clocks.acc, w->dm->accTimestamp);
}
void onBattery(void *u, uint16_t raw) {
  auto *w = static_cast<Wiring *>(u);
  const float level = DeviceManager_addSampleToBattery(w->dm, raw, kRate);
  if (!(level >= 0.0f && level <= 1.0f)) fail();
  monotonic(w->clocks.battery, w->dm->batteryTimestamp);
}
void onSt(void *u, int raw) {
  auto *w = static_cast<Wiring *>(u);
  const float t = DeviceManager_temperatureFromRaw(w->dm, raw);
  if (!std::isfinite(t)) fail();
  DeviceManager_addSampleToSt(w->dm, t, kRate);
  monotonic(w->clocks.temperature, w->dm->temperatureTimestamp);
}
void onTag(void *u, uint32_t word) {
  auto *w = static_cast<Wiring *>(u);
  DeviceManager_addSampleToTag(w->dm, static_cast<int>(word & 0xFFFF), kRate);
}
void onError(void *, const uint8_t *payload) {
  volatile uint8_t sink = payload[0] ^ payload[19];
  (void)sink;
}

// Results the analytics hand back must be numbers where the data was.
void onIbi(void *, int, float ibi, double timestamp) {
  if (!(ibi > 0.0f) || !std::isfinite(timestamp)) fail();
}
void onHr(void *, int, float, double timestamp) {
  if (!std::isfinite(timestamp)) fail();
}
void onMet(void *, int steps, float, float, float, double) {
  if (steps < 0) fail();
}
void onStep(void *, int, float, double) {}

// The six IDs with an EDA offset, an unlisted one and none.
const char *kKnownIds[] = {"", "084D03", "5E6D03", "6E6D03", "252103", "593E03", "3F2103", "A01A2B"};

// The input's length picks the set-up, so the recorders of all three are
// exercised: the memory dump (every file, a day of rings), the folder set-up
// (IBI files, 20-minute rings) and the live set-up of a host-driven run.
enum class SetUp { kMemoryDump, kFolder, kLive };
SetUp gSetUp = SetUp::kMemoryDump;

void setUp(DeviceManager *dm, const DeviceInfo &info) {
  switch (gSetUp) {
    case SetUp::kMemoryDump:
      DeviceManager_initSignalHandlersForOfflineFromMemoryDump(dm, gRunFolder.c_str(), "data", &info, kStart);
      break;
    case SetUp::kFolder:
      DeviceManager_initSignalHandlersForOfflineFolder(dm, gRunFolder.c_str(), "data", &info, kStart);
      break;
    case SetUp::kLive:
      DeviceManager_initSignalHandlers(dm, "run", "data", &info);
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
  Wiring w;
  DeviceManager_init(&w.dm, gRoot.c_str());
  if (!w.dm) return 0;
  DeviceManager_setDeviceData(w.dm, &info);
  setUp(w.dm, info);
  w.dm->userData = nullptr;
  w.dm->ibiCallback = onIbi;
  w.dm->hrCallback = onHr;
  w.dm->metCallback = onMet;
  w.dm->stepCallback = onStep;

  PacketHandler *h = nullptr;
  PacketHandler_init(&h);
  PacketHandler_setDeviceInfo(h, &info);
  h->userData = &w;
  h->addSampleToBvp = onBvp;
  h->addSampleToGsr = onGsr;
  h->addSampleToAcc = onAcc;
  h->addSampleToBattery = onBattery;
  h->addSampleToSt = onSt;
  h->addSampleToTag = onTag;
  h->logErrorPacketFromDevice = onError;

  auto *payload = static_cast<uint8_t *>(std::malloc(TAVRIC_PACKET_PAYLOAD_SIZE));
  size_t pos = 1;
  while (pos < size) {
    const uint8_t control = data[pos++];
    switch (control) {
      case 0xF0: PacketHandler_resetCounters(h); continue;
      case 0xF1:
        setUp(w.dm, info);  // a second set-up replaces every recorder
        w.clocks = Clocks{};
        continue;
      case 0xF2: DeviceManager_closeFiles(w.dm); continue;
      case 0xF3: DeviceManager_saveInfoFile(w.dm); continue;
      default: break;
    }
    std::memset(payload, 0, TAVRIC_PACKET_PAYLOAD_SIZE);
    const size_t n = size - pos < TAVRIC_PACKET_PAYLOAD_SIZE ? size - pos : TAVRIC_PACKET_PAYLOAD_SIZE;
    std::memcpy(payload, data + pos, n);
    pos += n;
    PacketHandler_handlePacket(h, payload, control % 9 - 1);
  }
  std::free(payload);
  DeviceManager_closeFiles(w.dm);
  PacketHandler_dealloc(h);
  DeviceManager_dealloc(w.dm);

  // Every input starts from empty folders.
  for (const char *sub : {"run", "data"}) {
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(gRoot / sub, ec)) std::filesystem::remove(entry, ec);
  }
  return 0;
}
