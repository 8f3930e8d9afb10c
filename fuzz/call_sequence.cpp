// Call sequences over the C API of the device path, in orders the input
// decides: two packet handlers and two device managers that may be created,
// described, set up (live, folder or memory dump, with any start time),
// fed packets of every index and samples at any rate, closed, released and
// created again, with a handler's samples going to either manager (or to one
// that was released). Whatever the order, nothing may crash, leak or overflow,
// a manager's sample counters never go negative, conductance is never
// negative, and files go only into the scratch folder.
//
// Input: a list of operations, one control byte each (op = c % 26, slot =
// c >> 7) followed by the bytes that operation consumes.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>

#include "tavric/device/device_manager.h"
#include "tavric/device/recording_setup.h"
#include "tavric/packets/packet_handler.h"
#include "tavric/platform/log.h"

namespace fs = std::filesystem;

namespace {

// Runs each input as a small program of C API calls on two packet handlers and two device
// managers. Handler callbacks carry a pointer to a Wiring entry and look their manager up at the
// moment a sample arrives, so samples reach whatever that slot holds then, or null. A broken check
// ends in a trap, which the fuzzer reports as a crash. Managers and wiring are global while
// handlers belong to one input, so the wiring is reset at the start, and both managers are
// released and the scratch folder emptied at the end.
[[noreturn]] void fail() { __builtin_trap(); }

std::string gScratch;
DeviceManager *gManagers[2] = {nullptr, nullptr};

// Which manager a handler's samples go to, and at what rate.
struct Wiring {
  // An index rather than a pointer, so a manager released or created again in that slot is picked
  // up without touching the handler.
  int manager = 0;
  float rate = 64.0f;
};
Wiring gWiring[2];

DeviceManager *target(void *u) { return gManagers[static_cast<Wiring *>(u)->manager]; }
float rateOf(void *u) { return static_cast<Wiring *>(u)->rate; }

void onBvp(void *u, int first, int second) { DeviceManager_addSampleToBvp(target(u), first, second, rateOf(u)); }
// The comparison is false for NaN, so this check catches negative conductance only.
void onGsr(void *u, uint16_t first, uint16_t second) {
  const float g = DeviceManager_addSampleToGsr(target(u), first, second, rateOf(u));
  if (g < 0.0f) fail();
}
// The casts keep the low 8 bits of each axis: 200 arrives as -56.
void onAcc(void *u, int x, int y, int z) {
  DeviceManager_addSampleToAcc(target(u), static_cast<int8_t>(x), static_cast<int8_t>(y), static_cast<int8_t>(z),
                               rateOf(u));
}
void onBattery(void *u, uint16_t raw) { DeviceManager_addSampleToBattery(target(u), raw, rateOf(u)); }
void onSt(void *u, int raw) {
  DeviceManager *dm = target(u);
  DeviceManager_addSampleToSt(dm, DeviceManager_temperatureFromRaw(dm, raw), rateOf(u));
}
void onTag(void *u, uint32_t word) { DeviceManager_addSampleToTag(target(u), static_cast<int>(word), rateOf(u)); }
// Touches both ends of the payload, so a buffer shorter than the packet size shows up as a bad
// read under a memory checker. The volatile sink keeps the reads from being optimised away.
void onError(void *, const uint8_t *payload) {
  volatile uint8_t sink = payload[0] ^ payload[TAVRIC_PACKET_PAYLOAD_SIZE - 1];
  (void)sink;
}

// The user pointer is the address of a global entry, so it outlives any handler, and a later
// change of manager or rate takes effect without wiring again.
void wire(PacketHandler *h, int slot) {
  if (h == nullptr) return;
  const PacketHandlerSlots slots = {onBvp, onGsr, onAcc, onBattery, onSt, onTag, onError};
  PacketHandler_setSlots(h, &gWiring[slot], &slots);
}

void onIbi(void *, int, float, double) {}
void onHr(void *, int, float, double) {}
void onMet(void *, int, float, float, float, double) {}
void onStep(void *, int, float, double) {}

void onRobustHr(void *, double, float, float confidence, int) {
  if (confidence < 0.0f || confidence > 1.0f) fail();
}

// Ordinary rates next to zero, negative, extreme and non-finite ones. Where a call takes a float,
// 1e-300 becomes 0.
constexpr double kRates[] = {64.0, 32.0, 0.0, -64.0, 1e-300, 1e300, NAN, INFINITY, 16.0, 1024.0};
constexpr double kStarts[] = {1500000000.7, 0.0, -1.0, NAN, INFINITY, 4102444800.5, 1e300, 1.0};

// n must be at least 1, since n - 1 would wrap for an empty table.
double pick(FuzzedDataProvider &in, const double *table, size_t n) {
  return table[in.ConsumeIntegralInRange<size_t>(0, n - 1)];
}

DeviceInfo describe(FuzzedDataProvider &in) {
  DeviceInfo info{};
  const std::string id = in.ConsumeRandomLengthString(12);
  // snprintf cuts the id to the field and terminates it; a zero byte inside the random string ends
  // it earlier.
  std::snprintf(info.deviceId, sizeof info.deviceId, "%s", id.c_str());
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: info.generation = 4; break;
    case 1: info.generation = 3; break;
    case 2: info.generation = 2; break;
    default: info.generation = in.ConsumeIntegral<int32_t>(); break;
  }
  info.version1 = in.ConsumeIntegral<int8_t>();
  info.version2 = in.ConsumeIntegralInRange<int32_t>(-1, 5);
  info.version3 = in.ConsumeIntegral<int8_t>();
  info.version4 = in.ConsumeIntegral<int8_t>();
  info.version5 = in.ConsumeBool() ? 2 : in.ConsumeIntegral<int16_t>();
  // A random 32-bit value would hit 318 about once in four billion draws, so a coin flip offers it
  // directly.
  info.version6 = in.ConsumeBool() ? 318 : in.ConsumeIntegral<int32_t>();
  return info;
}

// A folder name inside the scratch folder, one that does not fit, or none.
std::string folderUnderScratch(FuzzedDataProvider &in) {
  // The "run" folder exists from start-up, "missing" is never created here, and 300 characters
  // exceed the usual 255-byte limit on a file name.
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return gScratch + "/run";
    case 1: return gScratch + "/missing/run";
    case 2: return gScratch + "/" + std::string(300, 'x');
    default: return gScratch;
  }
}

// Looks at both managers whichever slot the operation named, because a handler may feed the other
// slot's manager.
void checkManagers() {
  for (DeviceManager *dm : gManagers) {
    if (dm == nullptr) continue;
    if (dm->bvpSampleCount < 0 || dm->gsrSampleCount < 0) fail();
  }
}

// Keeps the "run" folder itself, which is created only once per process, and clears what is in it.
// With the error_code form, a folder that can't be opened gives an empty loop instead of an
// exception.
void emptyScratch() {
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator(gScratch, ec)) {
    if (entry.path().filename() != "run") fs::remove_all(entry.path(), ec);
  }
  for (const auto &entry : fs::directory_iterator(gScratch + "/run", ec)) fs::remove_all(entry.path(), ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  tavric_setLogHandler([](void *, int, const char *, const char *) {}, nullptr);
  // mkdtemp writes the final name into this array, so it must be writable. The unique name keeps
  // fuzzers running side by side out of each other's files.
  char pattern[] = "/tmp/tavric_fuzz_calls_XXXXXX";
  if (!mkdtemp(pattern)) std::abort();
  gScratch = pattern;
  fs::create_directories(gScratch + "/run");
  // Registered after gScratch was constructed, so it runs before that string is destroyed.
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(gScratch, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  PacketHandler *handlers[2] = {nullptr, nullptr};
  // Back to the defaults, so that an input behaves the same whatever ran before it.
  gWiring[0] = Wiring{0, 64.0f};
  gWiring[1] = Wiring{1, 64.0f};
  bool memoryDumpUsed = false;  // its day of rings is set up once per input, for speed
  // A heap block of exactly the packet size, so that an address sanitizer can notice a read one
  // byte past it.
  auto *payload = static_cast<uint8_t *>(std::malloc(TAVRIC_PACKET_PAYLOAD_SIZE));
  // Lives outside the loop until the managers are released below, so a pointer to it stays valid
  // throughout.
  RobustAnalyticsCallbacks robust{};
  robust.heartRate = onRobustHr;

  while (in.remaining_bytes() > 0) {
    const uint8_t control = in.ConsumeIntegral<uint8_t>();
    // Control byte 200, for example, gives slot 1 and operation 200 % 26 = 18. Each half of the
    // byte range holds 128 values, so both slots reach all 26 operations.
    const int slot = control >> 7;
    // References, so that creating or clearing an object below updates the slot itself.
    PacketHandler *&h = handlers[slot];
    DeviceManager *&dm = gManagers[slot];
    switch (control % 26) {
      case 0:
        // The slot may already hold a handler; init is called over it without a release, which
        // makes repeated creation part of the sequences.
        PacketHandler_init(&h);
        wire(h, slot);
        break;
      case 1:
        PacketHandler_dealloc(h);
        // Later operations on this slot then pass null instead of a released pointer.
        h = nullptr;
        break;
      case 2: {
        const DeviceInfo info = describe(in);
        PacketHandler_setDeviceInfo(h, in.ConsumeBool() ? &info : nullptr);
        break;
      }
      case 3: PacketHandler_resetCounters(h); break;
      case 4:
      case 5:
      case 6:
      case 7:
      case 8:
      case 9: {
        // Near the end of the input fewer bytes than a full payload come back; clearing first
        // leaves the rest zero rather than left over from the previous packet.
        std::memset(payload, 0, TAVRIC_PACKET_PAYLOAD_SIZE);
        const int index = in.ConsumeIntegralInRange<int>(-2, 8);
        const size_t repeat = in.ConsumeIntegralInRange<size_t>(1, 8);
        const std::string bytes = in.ConsumeBytesAsString(TAVRIC_PACKET_PAYLOAD_SIZE);
        std::memcpy(payload, bytes.data(), bytes.size());
        for (size_t k = 0; k < repeat; ++k) {
          PacketHandler_handlePacket(h, payload, index);
          // Steps the last byte, where BVP (low 6 bits), EDA and acceleration packets keep their
          // sequence number, so the repeats look like consecutive packets. It wraps from 255 to 0.
          payload[TAVRIC_PACKET_PAYLOAD_SIZE - 1] = static_cast<uint8_t>(payload[TAVRIC_PACKET_PAYLOAD_SIZE - 1] + 1);
        }
        break;
      }
      case 10: {
        const int which = in.ConsumeIntegralInRange<int>(0, 3);
        const std::string base = which == 0 ? gScratch : which == 1 ? std::string(300, 'b') : std::string();
        DeviceManager_init(&dm, which == 3 ? nullptr : base.c_str());
        // Init may leave the slot null, and the callbacks are written straight into the struct.
        if (dm != nullptr) {
          dm->ibiCallback = onIbi;
          dm->hrCallback = onHr;
          dm->metCallback = onMet;
          dm->stepCallback = onStep;
        }
        break;
      }
      case 11:
        DeviceManager_dealloc(dm);
        dm = nullptr;
        break;
      case 12: {
        const DeviceInfo info = describe(in);
        DeviceManager_setDeviceData(dm, in.ConsumeBool() ? &info : nullptr);
        break;
      }
      case 13: {
        const DeviceInfo info = describe(in);
        const std::string run = in.ConsumeBool() ? "run" : std::string(in.ConsumeIntegralInRange<size_t>(0, 300), 'r');
        DeviceManager_initSignalHandlers(dm, run.c_str(), "data", in.ConsumeBool() ? &info : nullptr);
        break;
      }
      case 14:
      case 15: {
        const DeviceInfo info = describe(in);
        const std::string folder = folderUnderScratch(in);
        const double start = pick(in, kStarts, std::size(kStarts));
        // The flag covers both slots and is set whatever the call does. Later requests for a
        // memory dump in the same input fall through to the folder set-up with the same arguments.
        if (control % 26 == 15 && !memoryDumpUsed) {
          memoryDumpUsed = true;
          DeviceManager_initSignalHandlersForOfflineFromMemoryDump(dm, folder.c_str(), "data", &info, start);
        } else {
          DeviceManager_initSignalHandlersForOfflineFolder(dm, folder.c_str(), "data", &info, start);
        }
        break;
      }
      case 16: DeviceManager_closeFiles(dm); break;
      case 17: DeviceManager_saveInfoFile(dm); break;
      case 18: {
        const double rate = pick(in, kRates, std::size(kRates));
        const int a = in.ConsumeIntegral<int32_t>(), b = in.ConsumeIntegral<int32_t>();
        switch (in.ConsumeIntegralInRange<int>(0, 7)) {
          case 0: DeviceManager_addSampleToBvp(dm, a, b, static_cast<float>(rate)); break;
          case 1:
            // x and z come from neighbouring bytes of a: 0x0102 gives x = 2 and z = 1.
            DeviceManager_addSampleToAcc(dm, static_cast<int8_t>(a), static_cast<int8_t>(b), static_cast<int8_t>(a >> 8),
                                         rate);
            break;
          case 2: DeviceManager_addSampleToSt(dm, static_cast<float>(a) / 100.0f, rate); break;
          case 3: DeviceManager_addSampleToTag(dm, a, rate); break;
          case 4: DeviceManager_addSampleToBattery(dm, static_cast<uint16_t>(a), rate); break;
          case 5:
            if (DeviceManager_addSampleToGsr(dm, static_cast<uint16_t>(a), static_cast<uint16_t>(b),
                                             static_cast<float>(rate)) < 0.0f)
              fail();
            break;
          case 6:
            // This variant and the next are called directly, whatever generation the manager was
            // described with.
            if (DeviceManager_addSampleToGsrForCora(dm, static_cast<uint16_t>(a), static_cast<uint16_t>(b),
                                                    static_cast<float>(rate)) < 0.0f)
              fail();
            break;
          default:
            if (DeviceManager_addSampleToGsrForBrio(dm, static_cast<uint16_t>(a), static_cast<uint16_t>(b),
                                                    static_cast<float>(rate)) < 0.0f)
              fail();
            break;
        }
        break;
      }
      case 19: {
        // ConsumeFloatingPoint yields finite values only; NaN and infinity enter through the
        // tables.
        const float f = in.ConsumeFloatingPoint<float>();
        const double t = in.ConsumeFloatingPoint<double>();
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
          case 0: DeviceManager_didReceiveIBI(dm, in.ConsumeIntegral<int8_t>(), f, t); break;
          case 1: DeviceManager_didReceiveStep(dm, in.ConsumeIntegral<int8_t>(), f, t); break;
          case 2: DeviceManager_didReceiveMET(dm, in.ConsumeIntegral<int16_t>(), f, f, static_cast<float>(t), t); break;
          default: DeviceManager_didReceiveHR(dm, in.ConsumeIntegral<int8_t>(), f, t); break;
        }
        break;
      }
      case 20: {
        const double ppg = pick(in, kRates, std::size(kRates));
        // 32 Hz is taken on half the flips and once in ten otherwise, about 55% of evenly spread
        // inputs.
        const double acc = in.ConsumeBool() ? 32.0 : pick(in, kRates, std::size(kRates));
        const int result = DeviceManager_enableRobustAnalytics(dm, ppg, acc, in.ConsumeBool() ? &robust : nullptr);
        // No result but 0, -1 and -2 is accepted, and a null manager must give -1.
        if (result != 0 && result != -1 && result != -2) fail();
        if (dm == nullptr && result != -1) fail();
        break;
      }
      case 21: DeviceManager_finishRobustAnalytics(dm); break;
      case 22: DeviceManager_disableRobustAnalytics(dm); break;
      // Both handlers may end up feeding the same manager.
      case 23: gWiring[slot].manager = in.ConsumeIntegralInRange<int>(0, 1); break;
      case 24: gWiring[slot].rate = static_cast<float>(pick(in, kRates, std::size(kRates))); break;
      default: {
        const float red = in.ConsumeFloatingPoint<float>(), green = in.ConsumeFloatingPoint<float>();
        DeviceManager_computeBvpSampleWithNewAlgorithmFromHolyMatlabwith(dm, red, green,
                                                                        pick(in, kStarts, std::size(kStarts)));
        break;
      }
    }
    checkManagers();
  }

  std::free(payload);
  // Handlers go first, since their callbacks look up the managers released next.
  for (PacketHandler *&h : handlers) {
    PacketHandler_dealloc(h);
    h = nullptr;
  }
  for (DeviceManager *&dm : gManagers) {
    DeviceManager_dealloc(dm);
    // The array outlives this input, so the null keeps the next one from starting with a released
    // manager.
    dm = nullptr;
  }
  // Comes after the managers are gone, so that none of them still holds files in the folder.
  emptyScratch();
  return 0;
}
