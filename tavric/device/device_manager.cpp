/*
 * Owns the objects behind one device run and routes each incoming sample through them. A sample is
 * first dated by advancing its stream's own timestamp, then stored raw, then passed to the
 * filters, estimators and optional analytics, whose results return through callbacks carrying the
 * manager itself as user data. Before the recording set-up has supplied the MET manager, most
 * sample calls store nothing and return a fallback value. Acceleration, temperature, EDA, steps
 * and beat intervals all meet in that MET manager, which the EDA stream drives forward. The device
 * record should be set before samples, because it selects rates, calibration and battery curve.
 */
#include "tavric/device/device_manager.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include "tavric/device/device_manager_internal.h"
#include "tavric/device/real_time_clock.h"
#include "tavric/dsp/fir_filter_internal.h"
#include "tavric/platform/log.h"
#include "tavric/platform/record_layout_internal.h"

// offsetof is only guaranteed for standard-layout types, and the offset checks below depend on it.
static_assert(std::is_standard_layout_v<DeviceManager>);
static_assert(sizeof(DeviceManager{}.baseFolder) == 256 && sizeof(DeviceManager{}.runFolder) == 256 &&
              sizeof(DeviceManager{}.dataName) == 256);
static_assert(TAVRIC_DEVICE_NO_TEMPERATURE == std::numeric_limits<float>::min());

using tavric::platform::laid_out;
using tavric::platform::laid_out_at_least;

// Native callers read these fields in place, and some fill them: each stays
// where the record has always had it, on 64-bit targets and on 32-bit ARM
// (the second figure). New fields go after the last of them.
static_assert(offsetof(DeviceManager, bvpSampleCount) == 0);
static_assert(offsetof(DeviceManager, gsrSampleCount) == 4);
static_assert(offsetof(DeviceManager, onWristState) == 8);
static_assert(laid_out(offsetof(DeviceManager, greenFir), 16, 12));
static_assert(laid_out(offsetof(DeviceManager, mixFir), 24, 16));
static_assert(laid_out(offsetof(DeviceManager, baselineFir), 32, 20));
static_assert(laid_out(offsetof(DeviceManager, bvpKalman), 40, 24));
static_assert(laid_out(offsetof(DeviceManager, bvpTimestamp), 48, 32));
static_assert(laid_out(offsetof(DeviceManager, gsrTimestamp), 56, 40));
static_assert(laid_out(offsetof(DeviceManager, accTimestamp), 64, 48));
static_assert(laid_out(offsetof(DeviceManager, temperatureTimestamp), 72, 56));
static_assert(laid_out(offsetof(DeviceManager, batteryTimestamp), 80, 64));
static_assert(laid_out(offsetof(DeviceManager, smoothedTemperature), 88, 72));
static_assert(laid_out(offsetof(DeviceManager, batteryLevel), 92, 76));
static_assert(laid_out(offsetof(DeviceManager, realTimeHr), 96, 80));
static_assert(laid_out(offsetof(DeviceManager, beatIbiManager), 104, 84));
static_assert(laid_out(offsetof(DeviceManager, rrIbiManager), 112, 88));
static_assert(laid_out(offsetof(DeviceManager, gsrHandler), 120, 92));
static_assert(laid_out(offsetof(DeviceManager, gsrFastHandler), 128, 96));
static_assert(laid_out(offsetof(DeviceManager, gsrSlowHandler), 136, 100));
static_assert(laid_out(offsetof(DeviceManager, batteryHandler), 144, 104));
static_assert(laid_out(offsetof(DeviceManager, temperatureHandler), 152, 108));
static_assert(laid_out(offsetof(DeviceManager, tagHandler), 160, 112));
static_assert(laid_out(offsetof(DeviceManager, accXHandler), 168, 116));
static_assert(laid_out(offsetof(DeviceManager, accYHandler), 176, 120));
static_assert(laid_out(offsetof(DeviceManager, accZHandler), 184, 124));
static_assert(laid_out(offsetof(DeviceManager, bvpHandler), 192, 128));
static_assert(laid_out(offsetof(DeviceManager, bvpRedHandler), 200, 132));
static_assert(laid_out(offsetof(DeviceManager, bvpGreenHandler), 208, 136));
static_assert(laid_out(offsetof(DeviceManager, hrHandler), 216, 140));
static_assert(laid_out(offsetof(DeviceManager, hrQiHandler), 224, 144));
static_assert(laid_out(offsetof(DeviceManager, hrManager), 232, 148));
static_assert(laid_out(offsetof(DeviceManager, accManager), 240, 152));
static_assert(laid_out(offsetof(DeviceManager, metManager), 248, 156));
static_assert(laid_out(offsetof(DeviceManager, deviceInfo), 256, 160));
static_assert(laid_out(offsetof(DeviceManager, baseFolder), 544, 448));
static_assert(laid_out(offsetof(DeviceManager, runFolder), 800, 704));
static_assert(laid_out(offsetof(DeviceManager, dataName), 1056, 960));
static_assert(laid_out(offsetof(DeviceManager, startSeconds), 1312, 1216));
static_assert(laid_out(offsetof(DeviceManager, startTimestamp), 1320, 1224));
static_assert(laid_out(offsetof(DeviceManager, infoFileEnabled), 1328, 1232));
static_assert(laid_out(offsetof(DeviceManager, gsrCalibration), 1332, 1236));
static_assert(laid_out(offsetof(DeviceManager, gsrSampleRate), 1356, 1260));
static_assert(laid_out(offsetof(DeviceManager, userData), 1360, 1264));
static_assert(laid_out(offsetof(DeviceManager, metCallback), 1368, 1268));
static_assert(laid_out(offsetof(DeviceManager, ibiCallback), 1376, 1272));
static_assert(laid_out(offsetof(DeviceManager, hrCallback), 1384, 1276));
static_assert(laid_out(offsetof(DeviceManager, stepCallback), 1392, 1280));
static_assert(laid_out_at_least(sizeof(DeviceManager), 1400, 1284));

namespace {

using tavric::device::copyText;

// The taps sum to about 1, so a steady light level passes at its own size.
constexpr float kGreenTaps[31] = {
    -0.00120388f,  -0.002053361f, -0.002079629f, 0.0f,          0.0047649005f, 0.009896033f, 0.009978464f,
    -0.0f,         -0.01896379f,  -0.03629332f,  -0.034762036f, 0.0f,          0.06863228f,  0.15326576f,
    0.22345847f,   0.2507202f,    0.22345847f,   0.15326576f,   0.06863228f,   0.0f,         -0.034762036f,
    -0.03629332f,  -0.01896379f,  -0.0f,         0.009978464f,  0.009896033f,  0.0047649005f, 0.0f,
    -0.002079629f, -0.002053361f, -0.00120388f};

// As long as the green filter on purpose of alignment: two symmetric 31-tap filters both delay by
// 15 samples, so their outputs describe the same moment when the Kalman filter compares them.
// Change both lengths together.
constexpr float kMixTaps[31] = {
    -0.0016813638f, -0.0017619368f, -0.0019254759f, -0.0017634515f, -0.0006816313f, 0.0019923954f,
    0.0068650534f,  0.014324019f,   0.024408922f,   0.03673494f,    0.05048967f,    0.06450998f,
    0.077429675f,   0.08787448f,    0.094670475f,   0.09702849f,    0.094670475f,   0.08787448f,
    0.077429675f,   0.06450998f,    0.05048967f,    0.03673494f,    0.024408922f,   0.014324019f,
    0.0068650534f,  0.0019923954f,  -0.0006816313f, -0.0017634515f, -0.0019254759f, -0.0017619368f,
    -0.0016813638f};

constexpr float kBaselineTaps[13] = {0.005549506f, 0.013561377f, 0.037365552f, 0.07666299f, 0.12205482f,
                                     0.15854323f,  0.17252506f,  0.15854323f,  0.12205482f, 0.07666299f,
                                     0.037365552f, 0.013561377f, 0.005549506f};
constexpr int kBaselineStride = 9;

// Compares bit-for-bit equal values rather than close ones, so a mistyped digit in one half of a
// filter stops the build. Symmetric taps delay all frequencies equally and so keep the pulse
// shape.
constexpr bool symmetric(const float *taps, int n) {
  for (int i = 0; i < n; ++i) {
    if (taps[i] != taps[n - 1 - i]) return false;
  }
  return true;
}
static_assert(symmetric(kGreenTaps, 31) && symmetric(kMixTaps, 31) && symmetric(kBaselineTaps, 13));

struct DeviceOffset {
  const char *deviceId;
  float offset;
};

// Matched on the whole id, case included. A device that is not listed gets offset 0.
constexpr DeviceOffset kDeviceOffsets[] = {
    {"084D03", -0.1f},  {"5E6D03", -0.42f}, {"6E6D03", -0.24f},
    {"252103", -0.26f}, {"593E03", -0.01f}, {"3F2103", -0.002f},
};

// Generation-4 battery gauge: whole percent per raw reading 758..1001.
constexpr int kBatteryFirstRaw = 758;
constexpr int kBatteryLastRaw = 1001;

// Both ends are inclusive, so a run may hold a single reading, as {879, 879, 29} does.
struct BatteryRun {
  int16_t from, to;
  uint8_t percent;
};

// Some percentages never occur: reading 891 gives 37 and 892 gives 39. Code that waits for one
// exact level can therefore miss it.
constexpr BatteryRun kBatteryRuns[] = {
    {758, 772, 0},   {773, 790, 1},   {791, 806, 2},   {807, 815, 3},   {816, 821, 4},   {822, 824, 5},
    {825, 827, 6},   {828, 829, 7},   {830, 831, 8},   {832, 833, 9},   {834, 835, 10},  {836, 837, 11},
    {838, 839, 12},  {840, 842, 13},  {843, 844, 14},  {845, 847, 15},  {848, 849, 16},  {850, 851, 17},
    {852, 854, 18},  {855, 856, 19},  {857, 859, 20},  {860, 861, 21},  {862, 863, 22},  {864, 866, 23},
    {867, 868, 24},  {869, 871, 25},  {872, 873, 26},  {874, 875, 27},  {876, 878, 28},  {879, 879, 29},
    {880, 882, 30},  {883, 883, 31},  {884, 885, 32},  {886, 887, 33},  {888, 888, 34},  {889, 889, 35},
    {890, 890, 36},  {891, 891, 37},  {892, 892, 39},  {893, 893, 40},  {894, 894, 42},  {895, 895, 43},
    {896, 896, 45},  {897, 897, 46},  {898, 898, 48},  {899, 899, 49},  {900, 900, 51},  {901, 901, 52},
    {902, 902, 54},  {903, 903, 55},  {904, 904, 57},  {905, 905, 58},  {906, 907, 59},  {908, 909, 60},
    {910, 911, 61},  {912, 912, 62},  {913, 914, 63},  {915, 916, 64},  {917, 917, 65},  {918, 920, 66},
    {921, 922, 67},  {923, 924, 68},  {925, 925, 69},  {926, 927, 70},  {928, 929, 71},  {930, 930, 72},
    {931, 932, 73},  {933, 934, 74},  {935, 936, 75},  {937, 938, 76},  {939, 940, 77},  {941, 942, 78},
    {943, 944, 79},  {945, 946, 80},  {947, 948, 81},  {949, 950, 82},  {951, 951, 83},  {952, 954, 84},
    {955, 956, 85},  {957, 958, 86},  {959, 960, 87},  {961, 962, 88},  {963, 965, 89},  {966, 967, 90},
    {968, 969, 91},  {970, 972, 92},  {973, 974, 93},  {975, 976, 94},  {977, 978, 95},  {979, 981, 96},
    {982, 983, 97},  {984, 986, 98},  {987, 989, 99},  {990, 1001, 100},
};

// Expands the runs into one byte per reading, 1001 - 758 + 1 = 244 entries indexed by raw - 758.
// Reading 892 lands at index 134, which holds 39.
constexpr std::array<uint8_t, kBatteryLastRaw - kBatteryFirstRaw + 1> makeBatteryTable() {
  std::array<uint8_t, kBatteryLastRaw - kBatteryFirstRaw + 1> table{};
  for (const BatteryRun &run : kBatteryRuns) {
    for (int raw = run.from; raw <= run.to; ++raw) table[static_cast<std::size_t>(raw - kBatteryFirstRaw)] = run.percent;
  }
  return table;
}

// The runs must tile 758..1001 exactly, in order, with a level that never falls.
constexpr bool batteryRunsTile() {
  int next = kBatteryFirstRaw;
  int lastPercent = 0;
  for (const BatteryRun &run : kBatteryRuns) {
    // A gap, an overlap or a reversed run shows up as a start that differs from the end of the run
    // before plus one, or as an end below its start.
    if (run.from != next || run.to < run.from || run.percent < lastPercent) return false;
    next = run.to + 1;
    lastPercent = run.percent;
  }
  // Catches runs that stop early or go too far: after the last one, next has to be 1002.
  return next == kBatteryLastRaw + 1;
}
static_assert(batteryRunsTile());

constexpr auto kBatteryPercent = makeBatteryTable();

// First-sample factors: the first sample of a signal is dated this many
// steps before the clock's present. Each stream reads the clock at its own
// first sample, so a live run's streams share no start: when the first BVP
// and acceleration packets come together, the first acceleration sample is
// dated 2/64 s (at rate 64) before the first BVP sample, where a run dated
// from a given start time (every stream one step after it) dates it 1/64 s
// after. Whatever lines streams up by time has to allow for those tens of
// milliseconds.
constexpr int kBvpFirstSteps = -10;
constexpr int kAccFirstSteps = -6;
// In temperature steps of 16 / rate, so at rate 64 the first reading is dated 8 * 0.25 = 2 s
// before the clock.
constexpr int kTemperatureFirstSteps = -8;
constexpr int kBatteryFirstSteps = 0;
// In EDA steps: 1.5 s back at 4 samples per second, 0.375 s back at 16.
constexpr int kGsrFirstSteps = -6;

// Advances a signal's timestamp by one step; the first sample of a run takes
// the clock plus firstSteps steps, summed in the clock's precision.
double advance(double &field, double step, int firstSteps) {
  // The negated test also sends a NaN to the clock. A field already set to a positive time skips
  // the clock, and its first sample falls one step after that time.
  if (!(field > 0.0)) {
    field = static_cast<double>(timeIntervalSince1970() +
                                static_cast<long double>(firstSteps) * static_cast<long double>(step));
  } else {
    // The clock is not read again, so samples that never arrive leave no gap here and make later
    // ones appear earlier than they were.
    field = field + step;
  }
  return field;
}

// Everything a sample path touches exists only after a recording set-up;
// before it (or after a failed allocation) samples are dropped.
bool ready(const DeviceManager *dm) {
  // metManager is the one pointer in this test that DeviceManager_init does not create, which is
  // why a freshly made manager still drops samples. The optional analytics are left out and tested
  // where they are used.
  return dm != nullptr && dm->metManager != nullptr && dm->greenFir != nullptr && dm->mixFir != nullptr &&
         dm->baselineFir != nullptr && dm->bvpKalman != nullptr && dm->realTimeHr != nullptr &&
         dm->beatIbiManager != nullptr && dm->rrIbiManager != nullptr && dm->hrManager != nullptr &&
         dm->accManager != nullptr;
}

void startIbiManager(IBIManager *manager, double startTimestamp) {
  // Done at the first beat rather than at creation, when the start time is not known yet. A
  // manager that already has a positive start keeps it.
  if (!(manager->startTimestamp > 0.0)) IBIManager_setStartingTimestamp(manager, startTimestamp);
}

// The owned objects call back with void* user data; these restore the type.
void onBeatIbi(void *userData, int validity, float ibi, double time) {
  DeviceManager_didReceiveIBI(static_cast<DeviceManager *>(userData), validity, ibi, time);
}

void onStep(void *userData, int type, float cadence, double time) {
  DeviceManager_didReceiveStep(static_cast<DeviceManager *>(userData), type, cadence, time);
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The wristband's acceleration counts per g (signed 8-bit, about +-2 g).
constexpr float kAccCountsPerG = 64.0f;

// The glue keeps onWristState, starting at 0 before it has seen any EDA; the
// robust analytics would otherwise sit idle for callers that keep no
// on-wrist state at all, so they follow it only once it has been 1.
void followOnWrist(DeviceManager *dm) {
  // A latch: zeros before the first 1 are ignored, and afterwards the state is obeyed both ways.
  // The sequence 0, 1, 1, 0 makes a single call, with 0 at the end, because robustOnWrist already
  // starts at 1.
  if (dm->robustFollowsOnWrist == 0) {
    if (dm->onWristState != 1) return;
    dm->robustFollowsOnWrist = 1;
  }
  // Starting to follow takes exactly 1, but once following, any nonzero state counts as on the
  // wrist.
  const int32_t on = dm->onWristState != 0 ? 1 : 0;
  if (on != dm->robustOnWrist) {
    dm->robustOnWrist = on;
    RobustAnalytics_setOnWrist(dm->robustAnalytics, on);
  }
}

}  // namespace

namespace tavric::device {

// Has external linkage, unlike the two adapters above, so code outside this source can register it
// as the MET callback.
void onMet(void *userData, int steps, float met, float temperature, float time, double period) {
  DeviceManager_didReceiveMET(static_cast<DeviceManager *>(userData), steps, met, temperature, time, period);
}

}  // namespace tavric::device

// *p must be null or a manager made here, because the old one is released first. It ends up null
// only when the main block cannot be allocated; a member that could not be created leaves a
// manager whose samples are dropped by ready().
void DeviceManager_init(DeviceManager **p, const char *baseFolder) {
  if (p == nullptr) return;
  DeviceManager_dealloc(*p);
  *p = nullptr;
  // Zero is a meaningful start: timestamps of 0 make advance() read the clock, and the optional
  // analytics count as switched off.
  auto *dm = static_cast<DeviceManager *>(std::calloc(1, sizeof(DeviceManager)));
  if (dm == nullptr) return;

  FirFilter_init(&dm->greenFir, 31, kGreenTaps, 1);
  FirFilter_init(&dm->mixFir, 31, kMixTaps, 1);
  FirFilter_init(&dm->baselineFir, 13, kBaselineTaps, kBaselineStride);
  KalmanFilter_init(&dm->bvpKalman, 64, 9, 5e-14);

  // A folder that does not fit is recorded as refused, and creation goes on, so live processing
  // still works.
  if (!copyText(dm->baseFolder, baseFolder)) {
    dm->baseFolderRefused = 1;
    tavric_log(TAVRIC_LOG_ERROR, "DeviceManager",
               "[DeviceManager_init] base folder does not fit in %zu bytes, the run will record no files: %s",
               sizeof dm->baseFolder, baseFolder);
  }

  AccManager_init(&dm->accManager);
  RealTimeHR_init(&dm->realTimeHr);
  IBIManager_init(&dm->beatIbiManager, 0);
  IBIManager_init(&dm->rrIbiManager, 0);
  HRManager_init(&dm->hrManager);

  dm->smoothedTemperature = TAVRIC_DEVICE_NO_TEMPERATURE;
  dm->onWristState = 0;

  // The owned object keeps this raw address, so the manager must stay where it is: a byte copy of
  // the record would still call back into the original. The test is needed because creation above
  // may have failed.
  if (dm->beatIbiManager != nullptr) {
    dm->beatIbiManager->onIbi = onBeatIbi;
    dm->beatIbiManager->userData = dm;
  }
  if (dm->accManager != nullptr) {
    dm->accManager->stepCallback = onStep;
    dm->accManager->stepUserData = dm;
  }

  std::memset(&dm->gsrCalibration, 0, sizeof dm->gsrCalibration);
  // Set apart because this selector does not start at zero. DeviceManager_setDeviceData later
  // changes only the device offset and leaves it alone.
  dm->gsrCalibration.rowSelector = TAVRIC_CONDUCTANCE_DEFAULT_ROW_SELECTOR;
  *p = dm;
}

void DeviceManager_dealloc(DeviceManager *dm) {
  if (dm == nullptr) return;
  FirFilter_dealloc(dm->greenFir);
  FirFilter_dealloc(dm->mixFir);
  FirFilter_dealloc(dm->baselineFir);
  KalmanFilter_dealloc(dm->bvpKalman);
  RealTimeHR_dealloc(dm->realTimeHr);
  IBIManager_dealloc(dm->beatIbiManager);
  IBIManager_dealloc(dm->rrIbiManager);
  METManager_dealloc(dm->metManager);
  AccManager_dealloc(dm->accManager);
  // The signal handlers are released through the slot table, so a new handler field needs a row
  // there or it will leak.
  for (const auto &slot : tavric::device::kSignalSlots) SignalHandler_dealloc(dm->*slot.handler);
  HRManager_dealloc(dm->hrManager);
  RobustAnalytics_dealloc(dm->robustAnalytics);
  EdaAnalyzer_dealloc(dm->edaAnalytics);
  std::free(dm);
}

// Returns 0 on success, -1 without a manager and -2 when the analytics could not be created.
int DeviceManager_enableRobustAnalytics(DeviceManager *dm, double ppgRate, double accRate,
                                        const RobustAnalyticsCallbacks *callbacks) {
  if (dm == nullptr) return -1;
  RobustAnalytics_init(&dm->robustAnalytics, ppgRate, accRate, callbacks);
  // followOnWrist sends changes only, so this must match the state the new analytics begin in.
  // Clearing the latch below makes them wait for a fresh 1, even if the wrist state has been 1
  // before.
  dm->robustOnWrist = 1;
  dm->robustFollowsOnWrist = 0;
  return dm->robustAnalytics != nullptr ? 0 : -2;
}

void DeviceManager_disableRobustAnalytics(DeviceManager *dm) {
  if (dm == nullptr) return;
  RobustAnalytics_dealloc(dm->robustAnalytics);
  // The null pointer makes the sample paths skip the analytics and keeps DeviceManager_dealloc
  // from releasing them twice.
  dm->robustAnalytics = nullptr;
}

void DeviceManager_finishRobustAnalytics(DeviceManager *dm) {
  if (dm == nullptr) return;
  RobustAnalytics_finish(dm->robustAnalytics);
}

int DeviceManager_enableEdaAnalytics(DeviceManager *dm, double rate, const EdaSettings *settings,
                                     const EdaCallbacks *callbacks) {
  if (dm == nullptr) return -1;
  // A rate of zero, below zero or NaN falls back to the device's EDA rate.
  // DeviceManager_setDeviceData writes that rate, so call it first when relying on the fallback.
  EdaAnalyzer_init(&dm->edaAnalytics, rate > 0 ? rate : static_cast<double>(dm->gsrSampleRate), settings, callbacks);
  dm->edaFollowsOnWrist = 0;
  return dm->edaAnalytics != nullptr ? 0 : -2;
}

void DeviceManager_disableEdaAnalytics(DeviceManager *dm) {
  if (dm == nullptr) return;
  EdaAnalyzer_dealloc(dm->edaAnalytics);
  dm->edaAnalytics = nullptr;
}

void DeviceManager_finishEdaAnalytics(DeviceManager *dm) {
  if (dm == nullptr) return;
  EdaAnalyzer_finish(dm->edaAnalytics);
}

void DeviceManager_setDeviceData(DeviceManager *dm, const DeviceInfo *info) {
  if (dm == nullptr || info == nullptr) return;
  // The record is copied, so the caller's one may go away after the call.
  std::memcpy(&dm->deviceInfo, info, sizeof(DeviceInfo));
  // 16 samples per second needs version5 equal to 2 and version6 of at least 318; other
  // combinations run at 4.
  dm->gsrSampleRate = (dm->deviceInfo.version5 == 2 && dm->deviceInfo.version6 > 317) ? 16.0f : 4.0f;
  // A device record from outside need not be terminated: compare within the field.
  const char *id = dm->deviceInfo.deviceId;
  const std::size_t idLength = strnlen(id, sizeof dm->deviceInfo.deviceId);
  // An unlisted device has no offset, also when an earlier record had one.
  dm->gsrCalibration.deviceOffset = 0.0f;
  for (const DeviceOffset &row : kDeviceOffsets) {
    // Equal lengths are required before the bytes are compared, so an empty id or a mere prefix
    // such as "084D0" matches no row.
    if (idLength == std::strlen(row.deviceId) && std::memcmp(id, row.deviceId, idLength) == 0) {
      dm->gsrCalibration.deviceOffset = row.offset;
    }
  }
}

void DeviceManager_didReceiveIBI(DeviceManager *dm, int validity, float ibi, double timestamp) {
  if (dm == nullptr) return;
  // An interval of 0.8 s is passed on as 75 beats per minute. Validity is not looked at here; it
  // only travels on to the callback.
  METManager_addHr(dm->metManager, 60.0f / ibi, timestamp);
  if (dm->ibiCallback != nullptr) dm->ibiCallback(dm->userData, validity, ibi, timestamp);
}

void DeviceManager_didReceiveStep(DeviceManager *dm, int type, float cadence, double time) {
  if (dm == nullptr) return;
  // A cadence of zero or less adds nothing to the MET estimate, but the step callback still hears
  // of it.
  if (cadence > 0.0f) METManager_addStep(dm->metManager, type, cadence, time);
  if (dm->stepCallback != nullptr) dm->stepCallback(dm->userData, type, cadence, time);
}

void DeviceManager_didReceiveMET(DeviceManager *dm, int steps, float met, float temperature, float time,
                                 double period) {
  if (dm == nullptr) return;
  if (dm->metCallback != nullptr) dm->metCallback(dm->userData, steps, met, temperature, time, period);
}

void DeviceManager_didReceiveHR(DeviceManager *dm, int quality, float hr, double timestamp) {
  if (dm == nullptr) return;
  // processBvpSample calls hrCallback directly, so a change made here does not affect the rates it
  // reports.
  if (dm->hrCallback != nullptr) dm->hrCallback(dm->userData, quality, hr, timestamp);
}

// first is the red value and second the green one. NaN tells the caller that the sample was
// dropped, in which case the timestamp has not moved either.
float DeviceManager_addSampleToBvp(DeviceManager *dm, int first, int second, float rate) {
  if (!ready(dm)) return kNaN;
  const double step = 1.0 / static_cast<double>(rate);
  const double t = advance(dm->bvpTimestamp, step, kBvpFirstSteps);
  const auto red = static_cast<float>(first);
  const auto green = static_cast<float>(second);
  SignalHandler_addSample(dm->bvpRedHandler, red);
  SignalHandler_addSample(dm->bvpGreenHandler, green);
  return tavric::device::processBvpSample(dm, red, green, t);
}

// Takes the caller's timestamp, leaves bvpTimestamp alone and does not store the raw red and green
// values, unlike DeviceManager_addSampleToBvp.
float DeviceManager_computeBvpSampleWithNewAlgorithmFromHolyMatlabwith(DeviceManager *dm, float red, float green,
                                                                     double timestamp) {
  return tavric::device::processBvpSample(dm, red, green, timestamp);
}

namespace tavric::device {

float processBvpSample(DeviceManager *dm, float red, float green, double timestamp) {
  if (!ready(dm)) return kNaN;
  // A weighted mean whose weights add up to 1: green 110 and red 220 give (110 + 2200) / 11 = 210,
  // so the mix stays on the scale of its inputs.
  const auto mix = static_cast<float>((static_cast<double>(green) + 10.0 * static_cast<double>(red)) / 11.0);
  float g = 0.0f;
  float m = 0.0f;
  tavric::dsp::filterPair(dm->greenFir, green, dm->mixFir, mix, &g, &m);
  const float k = KalmanFilter_evaluate(dm->bvpKalman, g, m);
  // Mind the sign of f: the rate estimator and the beat detector take f as it is, while the stored
  // and returned BVP is -f.
  const float f = FirFilter_filterAndSum(dm->baselineFir, k, -k);

  HRManager *hr = dm->hrManager;
  float sample[2] = {f, green};
  int quality = 0;
  // The 1 marks a two-value light sample; DeviceManager_addSampleToAcc passes 0 with three values
  // to the same estimator.
  const int status = HRManager_averageHrFromBvpAcc(hr, sample, 1, &quality);
  // Status 1 brings a new rate, 2 a new beat and 3 both, so these two tests are independent and
  // must not become an else-if.
  if (status == 1 || status == 3) {
    if (dm->hrCallback != nullptr) dm->hrCallback(dm->userData, quality, hr->hrBpm, timestamp);
    SignalHandler_addSample(dm->hrHandler, hr->hrBpm);
    SignalHandler_addSample(dm->hrQiHandler, static_cast<float>(hr->hrQuality));
  }
  if (status >= 2) {
    startIbiManager(dm->rrIbiManager, dm->startTimestamp);
    IBIManager_addRawRR(dm->rrIbiManager, hr->beatTimeSeconds, hr->beatIbiSeconds);
  }

  const float beatRate = RealTimeHR_hrFromBvp(dm->realTimeHr, f, timestamp);
  SignalHandler_addSample(dm->bvpHandler, -f);
  // Most samples close no interval and give 0, which must not reach the division below.
  if (beatRate > 0.0f) {
    startIbiManager(dm->beatIbiManager, dm->startTimestamp);
    // Reads the motion score after this sample's Kalman step, so the validity reflects the current
    // sample: 2 with any motion, 0 without.
    const int validity = dm->bvpKalman->motionScore != 0.0f ? 2 : 0;
    // Turns the rate back into the interval, apart from float rounding: 75 beats per minute
    // becomes 0.8 s again.
    IBIManager_addRawIbiWithValidity(dm->beatIbiManager, validity, 60.0f / beatRate);
  }
  if (dm->robustAnalytics != nullptr) {
    // Before the sample is added, so that a change of wrist state already applies to it. The
    // analytics receive the unfiltered green value.
    followOnWrist(dm);
    RobustAnalytics_addPpg(dm->robustAnalytics, green, timestamp, dm->samplesFilled);
  }
  // Saturates: 2^31 samples are 388 days live, or a 66 MB hostile log.
  if (dm->bvpSampleCount < std::numeric_limits<int32_t>::max()) dm->bvpSampleCount += 1;
  return -f;
}

}  // namespace tavric::device

void DeviceManager_addSampleToAcc(DeviceManager *dm, int8_t x, int8_t y, int8_t z, double rate) {
  if (!ready(dm)) return;
  // rate is the BVP rate and acceleration comes at half of it: 64 gives a step of 1/32 s.
  const double t = advance(dm->accTimestamp, 2.0 / rate, kAccFirstSteps);
  SignalHandler_addSample(dm->accXHandler, static_cast<float>(x));
  SignalHandler_addSample(dm->accYHandler, static_cast<float>(y));
  SignalHandler_addSample(dm->accZHandler, static_cast<float>(z));
  AccManager_addAcc(dm->accManager, x, y, z, t);
  METManager_addACC(dm->metManager, x, y, z, t);
  float sample[3] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
  int quality = 0;
  // The status is ignored because acceleration only informs the estimator here; rates and beats
  // are picked up on the BVP path.
  HRManager_averageHrFromBvpAcc(dm->hrManager, sample, 0, &quality);
  if (dm->robustAnalytics != nullptr) {
    followOnWrist(dm);
    // Converts counts to g: 64 becomes 1.0 and the lowest count, -128, becomes -2.0.
    RobustAnalytics_addAcc(dm->robustAnalytics, static_cast<float>(x) / kAccCountsPerG,
                           static_cast<float>(y) / kAccCountsPerG, static_cast<float>(z) / kAccCountsPerG, t,
                           dm->samplesFilled);
  }
}

float DeviceManager_temperatureFromRaw(DeviceManager *, int raw) {
  // Raw units are 0.02 kelvin: 15000 is 300 K, or 26.85 degrees Celsius.
  return static_cast<float>(static_cast<double>(raw) * 0.02 - 273.15);
}

float DeviceManager_addSampleToSt(DeviceManager *dm, float temperature, double rate) {
  if (!ready(dm)) return temperature;
  const double t = advance(dm->temperatureTimestamp, 16.0 / rate, kTemperatureFirstSteps);
  SignalHandler_addSample(dm->temperatureHandler, temperature);
  // The first reading seeds the average; starting from the marker would pull it towards zero for
  // many samples.
  if (dm->smoothedTemperature == TAVRIC_DEVICE_NO_TEMPERATURE) {
    dm->smoothedTemperature = temperature;
  } else {
    // Each reading moves the average by 0.5% of the difference: 30 followed by 32 gives 30.01. At
    // four readings a second the time constant is about 50 s. Only the MET manager gets this
    // value; the stored and returned ones are unsmoothed.
    dm->smoothedTemperature = static_cast<float>(0.995 * static_cast<double>(dm->smoothedTemperature) +
                                                 0.005 * static_cast<double>(temperature));
  }
  METManager_addTemperature(dm->metManager, dm->smoothedTemperature, t);
  return temperature;
}

float DeviceManager_addSampleToTag(DeviceManager *dm, int tagCount, double rate) {
  if (dm != nullptr) {
    // The count is elapsed ticks from the start of the run: 640 at rate 64 lies 10 s after
    // startTimestamp. It is stored as a double because a float has too few digits for seconds
    // counted since 1970.
    SignalHandler_addSampleDouble(dm->tagHandler, static_cast<double>(tagCount) / rate + dm->startTimestamp);
  }
  return static_cast<float>(tagCount);
}

namespace {

float batteryLevelFor(int generation, uint16_t raw) {
  if (generation == 4) {
    int reading = raw;
    // Clamping keeps the index within 0..243 for any 16-bit reading: below 758 reads as 0%, above
    // 1001 as 100%.
    if (reading < kBatteryFirstRaw) reading = kBatteryFirstRaw;
    if (reading > kBatteryLastRaw) reading = kBatteryLastRaw;
    return static_cast<float>(kBatteryPercent[static_cast<std::size_t>(reading - kBatteryFirstRaw)]) / 100.0f;
  }
  const double r = raw;
  float level;
  // Two straight lines that meet at 690, where the level is 0.1. Reading 779 gives 0.99, 780 and
  // above give 1, and 630 gives 0.01.
  if (raw > 779) {
    level = 1.0f;
  } else if (raw >= 690) {
    level = static_cast<float>((r - 690.0) / 90.0 * 0.9 + 0.1);
  } else {
    level = static_cast<float>((r - 630.0) / 60.0 * 0.09 + 0.01);
  }
  if (level > 1.0f) level = 1.0f;
  // Readings under 630 would go below this floor, so these generations never report an empty
  // battery, while generation 4 can report 0.
  if (level < 0.01f) level = 0.01f;
  return level;
}

}  // namespace

float DeviceManager_addSampleToBattery(DeviceManager *dm, uint16_t raw, double rate) {
  // The level is still worked out when nothing can be stored; without a manager, generation 0
  // selects the straight-line curve.
  if (!ready(dm)) return batteryLevelFor(dm != nullptr ? dm->deviceInfo.generation : 0, raw);
  // Called for its effect on the field alone. Readings are 1280 / 64 = 20 s apart at rate 64.
  advance(dm->batteryTimestamp, 1280.0 / rate, kBatteryFirstSteps);
  SignalHandler_addSample(dm->batteryHandler, static_cast<float>(raw));
  dm->batteryLevel = batteryLevelFor(dm->deviceInfo.generation, raw);
  return dm->batteryLevel;
}

namespace {

float addGsr(DeviceManager *dm, uint16_t first, uint16_t second, double step, bool cora) {
  // step is in seconds and already worked out by the caller, because the two device kinds derive
  // it differently.
  const double t = advance(dm->gsrTimestamp, step, kGsrFirstSteps);
  SignalHandler_addSample(dm->gsrFastHandler, static_cast<float>(first));
  SignalHandler_addSample(dm->gsrSlowHandler, static_cast<float>(second));
  if (dm->gsrSampleCount < std::numeric_limits<int32_t>::max()) dm->gsrSampleCount += 1;
  // The two kinds are calibrated differently: one also uses the calibration state kept for this
  // run, the other passes its result through getPositiveConductance.
  const double c = cora ? getConductanceCoraForRun(&dm->gsrCalibration, &dm->gsrRunCalibration, first, second)
                        : getPositiveConductance(&dm->gsrCalibration, getConductanceBrio(&dm->gsrCalibration, first,
                                                                                         second, &dm->deviceInfo));
  const auto conductance = static_cast<float>(c);
  SignalHandler_addSample(dm->gsrHandler, conductance);
  if (dm->edaAnalytics != nullptr) {
    // As for the robust analytics: the glue's on-wrist state counts once it has been 1.
    if (dm->onWristState == 1) dm->edaFollowsOnWrist = 1;
    // Unlike the robust analytics, which are told of changes, the EDA analyzer gets the wrist
    // state as a flag with each sample.
    const bool off = dm->edaFollowsOnWrist != 0 && dm->onWristState == 0;
    EdaAnalyzer_add(dm->edaAnalytics, conductance, t,
                    (off ? EDA_INPUT_OFF_WRIST : 0u) | (dm->samplesFilled != 0 ? EDA_INPUT_FILLED : 0u));
  }
  METManager_addGsr(dm->metManager, conductance, t);
  // Ticks after this sample has been added, so the tick can take it into account. No other sample
  // path ticks the MET manager.
  METManager_tic(dm->metManager, t);
  return conductance;
}

}  // namespace

float DeviceManager_addSampleToGsr(DeviceManager *dm, uint16_t first, uint16_t second, float rate) {
  // A null manager falls through to the second call, which answers NaN.
  if (dm != nullptr && dm->deviceInfo.generation == 4) return DeviceManager_addSampleToGsrForCora(dm, first, second, rate);
  return DeviceManager_addSampleToGsrForBrio(dm, first, second, rate);
}

float DeviceManager_addSampleToGsrForCora(DeviceManager *dm, uint16_t first, uint16_t second, float) {
  if (!ready(dm)) return kNaN;
  // The rate argument is ignored in favour of the rate from the device record: 4 gives 0.25 s and
  // 16 gives 0.0625 s. DeviceManager_setDeviceData must therefore have run before.
  return addGsr(dm, first, second, static_cast<double>(1.0f / dm->gsrSampleRate), true);
}

float DeviceManager_addSampleToGsrForBrio(DeviceManager *dm, uint16_t first, uint16_t second, float rate) {
  if (!ready(dm)) return kNaN;
  // One EDA sample comes for 16 BVP samples, so rate 64 gives 0.25 s.
  return addGsr(dm, first, second, static_cast<double>(1.0f / rate * 16.0f), false);
}

// Makes the file-local test available to other sources, so they apply the same condition as the
// sample calls here.
bool tavric::device::samplePathReady(const DeviceManager *dm) { return ready(dm); }
