// Call sequences over the motion-robust analytics, in orders the input
// decides: two records created (with any rates), fed optical and
// acceleration samples with times that step, stall, jump far ahead or back
// or are not numbers, taken off and on the wrist, reset, finished and
// released; and callbacks that call back in, on their own record (reset,
// replace, release, feed, finish) or on the other one. Whatever the order,
// nothing may crash, leak or use a released part, and every report stays in
// its documented range.
//
// Input: a list of operations, one control byte each (op = c % 12, slot =
// c >> 7) followed by the bytes that operation consumes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>

#include "tavric/platform/log.h"
#include "tavric/robust/robust_analytics.h"

namespace {

[[noreturn]] void fail() { __builtin_trap(); }

enum Action : uint8_t { kNothing, kReset, kReplace, kRelease, kFeed, kFinish, kFeedOther, kResetOther, kActions };

struct Slot {
  RobustAnalytics *record = nullptr;
  Action action = kNothing;
  double time = 1.7e9;
  int calledBack = 0;  // bounds the work one input can make
};
Slot gSlots[2];
RobustAnalyticsCallbacks gCallbacks[2];

void callBack(int slot) {
  Slot &s = gSlots[slot];
  Slot &other = gSlots[1 - slot];
  if (++s.calledBack > 200) return;
  switch (s.action) {
    case kNothing: break;
    case kReset: RobustAnalytics_reset(s.record); break;
    case kReplace: RobustAnalytics_init(&s.record, 64, 32, &gCallbacks[slot]); break;
    case kRelease:
      RobustAnalytics_dealloc(s.record);
      s.record = nullptr;
      break;
    case kFeed: RobustAnalytics_addPpg(s.record, 100.0f, s.time, 0); break;
    case kFinish: RobustAnalytics_finish(s.record); break;
    case kFeedOther:
      RobustAnalytics_addPpg(other.record, 100.0f, other.time, 0);
      RobustAnalytics_addAcc(other.record, 0.0f, 0.0f, 1.0f, other.time, 0);
      break;
    case kResetOther: RobustAnalytics_reset(other.record); break;
    default: break;
  }
}

int slotOf(void *u) { return static_cast<int>(reinterpret_cast<intptr_t>(u)); }

void onRate(void *u, double, float hr, float confidence, int status) {
  if (!(confidence >= 0.0f && confidence <= 1.0f)) fail();
  if (status == ROBUST_HR_OK && !(hr > 0.0f && hr < 400.0f)) fail();
  callBack(slotOf(u));
}
void onInterval(void *u, double, float ibi, int) {
  if (!(ibi > 0.0f)) fail();
  callBack(slotOf(u));
}
void onSteps(void *u, double, int32_t steps, float cadence) {
  if (steps < 0 || !(cadence >= 0.0f)) fail();
  callBack(slotOf(u));
}
void onHrv(void *u, const RobustHrvResult *) { callBack(slotOf(u)); }

double nextTime(FuzzedDataProvider &in, double t) {
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: return t;           // stalls
    case 1: return t - 1.0;     // goes back
    case 2: return t + 3600.0;  // a long gap
    case 3: return t + 1e12;    // far ahead
    case 4: return NAN;
    default: return t + 1.0 / 64.0;  // the ordinary step
  }
}

void quiet(void *, int, const char *, const char *) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  tavric_setLogHandler(quiet, nullptr);
  for (int k = 0; k < 2; ++k) {
    gSlots[k] = Slot{};
    gCallbacks[k] = RobustAnalyticsCallbacks{reinterpret_cast<void *>(static_cast<intptr_t>(k)), onRate, onInterval,
                                             onSteps, onHrv};
  }
  FuzzedDataProvider in(data, size);
  int work = 0;
  while (in.remaining_bytes() > 0 && work < 20000) {
    const uint8_t c = in.ConsumeIntegral<uint8_t>();
    const int slot = c >> 7;
    Slot &s = gSlots[slot];
    switch (c % 12) {
      case 0: {
        const double rates[] = {64, 32, 16, 1024, 8, 2000, NAN, 0};
        const double ppg = rates[in.ConsumeIntegralInRange<int>(0, 7)];
        const double acc = rates[in.ConsumeIntegralInRange<int>(0, 7)] / 2;
        RobustAnalytics_init(&s.record, ppg, acc, &gCallbacks[slot]);
        break;
      }
      case 1:
        RobustAnalytics_dealloc(s.record);
        s.record = nullptr;
        break;
      case 2:
        s.time = nextTime(in, s.time);
        RobustAnalytics_addPpg(s.record, in.ConsumeFloatingPoint<float>(), s.time, in.ConsumeBool());
        break;
      case 3:
        s.time = nextTime(in, s.time);
        RobustAnalytics_addAcc(s.record, in.ConsumeFloatingPoint<float>(), in.ConsumeFloatingPoint<float>(),
                               in.ConsumeFloatingPoint<float>(), s.time, in.ConsumeBool());
        break;
      case 4: RobustAnalytics_setOnWrist(s.record, in.ConsumeBool()); break;
      case 5: RobustAnalytics_reset(s.record); break;
      case 6: RobustAnalytics_finish(s.record); break;
      case 7: s.action = static_cast<Action>(in.ConsumeIntegralInRange<int>(0, kActions - 1)); break;
      case 8: s.time = in.ConsumeBool() ? -s.time : s.time * 1e3; break;
      default: {
        // A burst of a pulse with arm swing, long enough for reports (about
        // one every 2 s) and intervals.
        const int seconds = in.ConsumeIntegralInRange<int>(1, 12);
        const float rate = 1.0f + static_cast<float>(in.ConsumeIntegralInRange<int>(0, 20)) / 10.0f;
        for (int k = 0; k < 64 * seconds; ++k, ++work) {
          s.time = std::isfinite(s.time) ? s.time + 1.0 / 64.0 : 1.7e9;
          const float phase = static_cast<float>(k) / 64.0f;
          RobustAnalytics_addPpg(s.record, 1000.0f * std::sin(6.2831853f * rate * phase), s.time, 0);
          if (k % 2 == 0) {
            RobustAnalytics_addAcc(s.record, 0.3f * std::sin(6.2831853f * 0.9f * phase), 0.0f, 1.0f, s.time, 0);
          }
        }
        break;
      }
    }
  }
  for (Slot &s : gSlots) {
    RobustAnalytics_finish(s.record);
    RobustAnalytics_dealloc(s.record);
    s.record = nullptr;
  }
  tavric_setLogHandler(nullptr, nullptr);
  return 0;
}
