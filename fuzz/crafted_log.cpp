// Crafted raw packet logs: run headers of every generation and of any
// versions (the 16 Hz EDA firmware, out-of-table revisions, unknown
// generations) mixed with well-formed packets whose sequence numbers step on,
// repeat, step back or jump, with runs of copies, and with stray records,
// then read the way tavric-decode reads a log: its record placement, run
// headers and device description (the decoder's own code), each run through a
// device session of its own, as the decoder gives it, with the live set-up
// (its files refused, which is not what is fuzzed here). Raw bytes seldom
// make a run header; building the log from operations reaches many runs, and
// generations that change from one run to the next, in a small input.
//
// Checks: a header parses back to what was written (one byte each for
// version2..5, two for version6), every record is placed or counted, each
// placed record is decoded by the session, each signal's clock never goes
// back within a run, conductance is never negative, the sample counters
// never go negative.
//
// Input: operations, one byte each (op = b % 8) followed by what it consumes.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "raw_log.h"

using namespace tavric::decoder;

namespace {

[[noreturn]] void fail() { __builtin_trap(); }

using Record = std::vector<uint8_t>;  // kRecordSize bytes

struct Clocks {
  double bvp = 0, gsr = 0, acc = 0, temperature = 0, battery = 0;
};

// The clocks of the run's signals.
struct Run {
  DeviceSession *session = nullptr;
  Clocks clocks;
};

Run &of(void *u) { return *static_cast<Run *>(u); }

void monotonic(double &seen, double now) {
  if (now < seen) fail();
  seen = now;
}

DeviceSessionCallbacks checks(Run &run) {
  DeviceSessionCallbacks c{};
  c.userData = &run;
  c.bvp = [](void *u, double t, float, int, int) { monotonic(of(u).clocks.bvp, t); };
  c.eda = [](void *u, double t, float g, int, int) {
    if (g < 0.0f) fail();
    monotonic(of(u).clocks.gsr, t);
  };
  c.acc = [](void *u, double t, int, int, int) { monotonic(of(u).clocks.acc, t); };
  c.battery = [](void *u, double t, float, int) { monotonic(of(u).clocks.battery, t); };
  c.temperature = [](void *u, double t, float, int) { monotonic(of(u).clocks.temperature, t); };
  c.tag = [](void *u, double, uint32_t word) {
    DeviceManager_addSampleToTag(DeviceSession_deviceManager(of(u).session), static_cast<int>(word & 0xFFFF), 64.0);
  };
  return c;
}

void checkCounters(const Run &run) {
  const DeviceManager *dm = DeviceSession_deviceManager(run.session);
  if (dm != nullptr && (dm->bvpSampleCount < 0 || dm->gsrSampleCount < 0)) fail();
}

void live(void *, DeviceManager *dm, const DeviceInfo *info) { DeviceManager_initSignalHandlers(dm, "run", "data", info); }

// A session per run, as the decoder has; false when the decoder refuses the
// run (no decoder for its generation). Its new device manager is most of an
// input's time under the sanitizers (the heart-rate estimator's 221 x 640
// cosine table), about a third of the inputs a shared manager allowed.
bool beginRun(Run &run, const RunHeader &header) {
  checkCounters(run);
  DeviceSession_dealloc(run.session);
  run.session = nullptr;
  run.clocks = Clocks{};
  if (header.generation < 2 || header.generation > 4) return false;
  const DeviceInfo info = deviceInfoFor(header, deviceIdFor(header, "/logs/084D03_fuzz.log", ""));
  const DeviceSessionCallbacks callbacks = checks(run);
  DeviceSession_init(&run.session, &info, 64.0, &callbacks);
  if (run.session == nullptr) std::abort();
  if (DeviceSession_setUpWith(run.session, "/nonexistent-base", live, nullptr) != TAVRIC_SESSION_OK) fail();
  return true;
}

void endInput(Run &run) {
  checkCounters(run);
  DeviceSession_finish(run.session);
  DeviceSession_dealloc(run.session);
  run.session = nullptr;
}

// Version bytes a header may carry: the ones the decoders branch on, and any.
int versionByte(FuzzedDataProvider &in) {
  static constexpr uint8_t kNotable[] = {0, 1, 2, 3, 4, 5, 0xFF};
  return in.ConsumeBool() ? kNotable[in.ConsumeIntegralInRange<size_t>(0, std::size(kNotable) - 1)]
                          : in.ConsumeIntegral<uint8_t>();
}

Record header(FuzzedDataProvider &in, RunHeader &written) {
  static constexpr int kGenerations[] = {2, 3, 4, 4, 0, 1, 5, 255};
  Record r(kRecordSize, 0);
  r[0] = 0x34;
  for (int i = 0; i < 3; ++i) written.idBytes[i] = r[static_cast<size_t>(5 + i)] = in.ConsumeIntegral<uint8_t>();
  written.generation = kGenerations[in.ConsumeIntegralInRange<size_t>(0, std::size(kGenerations) - 1)];
  written.version2 = versionByte(in);
  written.version3 = versionByte(in);
  written.version4 = versionByte(in);
  written.version5 = versionByte(in);
  written.version6 = in.ConsumeBool() ? (in.ConsumeBool() ? 318 : 317) : in.ConsumeIntegral<uint16_t>();
  r[13] = static_cast<uint8_t>(written.generation);
  r[14] = static_cast<uint8_t>(written.version2);
  r[15] = static_cast<uint8_t>(written.version3);
  r[16] = static_cast<uint8_t>(written.version4);
  r[17] = static_cast<uint8_t>(written.version5);
  r[18] = static_cast<uint8_t>(written.version6 & 0xFF);
  r[19] = static_cast<uint8_t>(written.version6 >> 8);
  r[20] = 7;
  return r;
}

// A packet record as the host hands it: prefix byte (the characteristic
// index), then the payload; the sequence number where the formats keep it
// (low 6 bits of the last byte for BVP, the last byte for EDA and
// acceleration). A tag record is the payload itself, ending in the trailer.
Record packet(FuzzedDataProvider &in, int kind, int sequence) {
  Record r(kRecordSize, 0);
  const std::string bytes = in.ConsumeBytesAsString(kRecordSize - 1);
  std::memcpy(r.data() + 1, bytes.data(), bytes.size());
  if (kind == kTag) {
    r[0] = in.ConsumeIntegral<uint8_t>();
    r[20] = kTagTrailer;
    return r;
  }
  r[0] = static_cast<uint8_t>(kind);
  if (kind == kBvp) r[20] = static_cast<uint8_t>((r[20] & 0xC0) | (sequence & 0x3F));
  if (kind == kEda || kind == kAcc) r[20] = static_cast<uint8_t>(sequence);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The library's lost-packet messages are exercised, not read.
  tavric_setLogHandler([](void *, int, const char *, const char *) {}, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<Record> log;
  std::vector<RunHeader> headers;
  std::vector<int> builtHeader;  // per record: the index in headers of the header it is, or -1
  int sequence[3] = {0, 0, 0};  // BVP, EDA, acceleration
  constexpr size_t kMaxRecords = 1 << 14;

  while (in.remaining_bytes() > 0 && log.size() < kMaxRecords) {
    const uint8_t op = in.ConsumeIntegral<uint8_t>();
    switch (op % 8) {
      case 0: {
        RunHeader written{};
        log.push_back(header(in, written));
        headers.push_back(written);
        builtHeader.push_back(static_cast<int>(headers.size()) - 1);
        break;
      }
      case 1:
      case 2:
      case 3:
      case 4: {
        const int kind = in.ConsumeIntegralInRange<int>(0, 7);
        int *seq = kind <= kAcc ? &sequence[kind] : nullptr;
        if (seq != nullptr) {
          switch (in.ConsumeIntegralInRange<int>(0, 7)) {
            case 0: break;                                       // repeated
            case 1: *seq -= 1; break;                            // one back
            case 2: *seq = in.ConsumeIntegral<uint8_t>(); break;  // a jump
            default: *seq += 1; break;
          }
        }
        log.push_back(packet(in, kind, seq != nullptr ? *seq : 0));
        builtHeader.push_back(-1);
        break;
      }
      case 5: {  // copies of the last record with the sequence stepping on
        if (log.empty()) break;
        const size_t copies = in.ConsumeIntegralInRange<size_t>(1, 256);
        const Record last = log.back();
        const int lastHeader = builtHeader.back();
        for (size_t k = 0; k < copies && log.size() < kMaxRecords; ++k) {
          Record r = last;
          const int kind = r[0];
          if (kind == kBvp) r[20] = static_cast<uint8_t>((r[20] & 0xC0) | ((r[20] + 1 + k) & 0x3F));
          if (kind == kEda || kind == kAcc) r[20] = static_cast<uint8_t>(r[20] + 1 + k);
          log.push_back(r);
          builtHeader.push_back(lastHeader);
        }
        break;
      }
      case 6: {  // any 21 bytes
        Record r(kRecordSize, 0);
        const std::string bytes = in.ConsumeBytesAsString(kRecordSize);
        std::memcpy(r.data(), bytes.data(), bytes.size());
        log.push_back(r);
        builtHeader.push_back(-1);
        break;
      }
      default:
        sequence[0] = sequence[1] = sequence[2] = 0;
        break;
    }
  }

  Run run;
  long long placed = 0, unplaced = 0, skipped = 0;
  bool decoding = false;
  for (size_t i = 0; i < log.size(); ++i) {
    const Record &r = log[i];
    // Every header this input built is one, and parses back as written; a
    // stray record may look like one too.
    if (builtHeader[i] >= 0 && !isRunHeader(r.data())) fail();
    if (isRunHeader(r.data())) {
      const RunHeader h = parseRunHeader(r.data());
      if (builtHeader[i] >= 0) {
        const RunHeader &w = headers[static_cast<size_t>(builtHeader[i])];
        if (std::memcmp(h.idBytes, w.idBytes, 3) != 0 || h.generation != w.generation || h.version2 != w.version2 ||
            h.version3 != w.version3 || h.version4 != w.version4 || h.version5 != w.version5 ||
            h.version6 != w.version6)
          fail();
      }
      decoding = beginRun(run, h);
      continue;
    }
    if (!decoding) {
      ++skipped;
      continue;
    }
    const int kind = placeRecord(r.data(), DeviceSession_packetHandler(run.session)->deviceInfo.generation);
    if (kind == kUnplaced) {
      ++unplaced;
      continue;
    }
    if (kind < 0 || kind >= kKinds) fail();
    ++placed;
    const uint8_t *payload = kind == kTag ? r.data() : r.data() + 1;
    if (DeviceSession_handle(run.session, payload, TAVRIC_PACKET_PAYLOAD_SIZE, kind) != TAVRIC_SESSION_OK) fail();
  }
  endInput(run);
  if (placed + unplaced + skipped + static_cast<long long>(std::count_if(log.begin(), log.end(), [](const Record &r) {
        return isRunHeader(r.data());
      })) != static_cast<long long>(log.size()))
    fail();
  return 0;
}
