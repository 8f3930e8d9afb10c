/*
 * Prepares a device manager for a run and ends that run. The live and the two offline entry points
 * settle the folder, then go through createRecorders, which clears the analytics state and builds
 * the MET estimator and signal handlers anew. Flags and paths on those objects are therefore set
 * after that call. A refused folder becomes a null folder: the recorders are still created, so
 * samples have somewhere to go, but without a place on disk. The refusal flags stay in the device
 * manager, where DeviceManager_saveInfoFile reads them when DeviceManager_closeFiles ends the run.
 */
#include "tavric/device/recording_setup.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "tavric/device/device_manager_internal.h"
#include "tavric/platform/log.h"
#include "tavric/platform/text.h"

namespace {

using tavric::device::copyText;
using tavric::device::kSignalCount;
using tavric::device::kSignalSlots;

// Ring capacity per signal, in the order of kSignalSlots:
// AccX AccY AccZ BVP BVP_green BVP_red GSR GSR_fast GSR_slow battery temperature tag HR HR_qi.
using Capacities = int[kSignalCount];
// Two minutes at the nominal rates.
constexpr Capacities kLiveCapacities = {3840, 3840, 3840, 7680, 7680, 7680, 480,
                                        480,  480,  30,   480,  480,  10,   10};
// Twenty minutes.
constexpr Capacities kFolderCapacities = {38400, 38400, 38400, 76800, 76800, 76800, 4800,
                                          4800,  4800,  300,   4800,  4800,  480,   480};
// Twenty-four hours.
constexpr Capacities kMemoryDumpCapacities = {2764800, 2764800, 2764800, 5529600, 5529600, 5529600, 345600,
                                              345600,  345600,  21600,   345600,  345600,  86400,   86400};

// Stays below the live HR and HR_qi ring capacity of 10.
constexpr int kHrZeroSamples = 9;

// Creates the MET estimator and the fourteen recorders for folder (null: a
// folder that was refused, so nothing may be written).
void createRecorders(DeviceManager *dm, const char *folder, const DeviceInfo *info, const Capacities &capacities) {
  // A new run: the robust analytics must not carry the last run's estimates.
  RobustAnalytics_reset(dm->robustAnalytics);
  // These flags go back to fixed start values, whatever state the last run ended in.
  dm->robustOnWrist = 1;
  dm->robustFollowsOnWrist = 0;
  EdaAnalyzer_reset(dm->edaAnalytics);
  dm->edaFollowsOnWrist = 0;
  METManager_init(&dm->metManager, folder);
  // The init hands its result back through the pointer, which may be null afterwards, so the
  // callback is wired only to an estimator that exists.
  if (dm->metManager != nullptr) {
    dm->metManager->metCallback = tavric::device::onMet;
    dm->metManager->metUserData = dm;
  }
  // The index ties capacities[i] to kSignalSlots[i], so reordering one table without the other
  // gives signals the wrong ring size. Live example: slot 0 (AccX) gets 3840 samples, which is 120
  // s at 32 per second; slot 3 (BVP) gets 7680, 120 s at 64.
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    // A reference to the device manager's own pointer, so that the init below replaces the field
    // itself and not a local copy.
    SignalHandler *&handler = dm->*kSignalSlots[i].handler;
    SignalHandler_init(&handler, capacities[i], info, folder != nullptr ? folder : "", kSignalSlots[i].isDouble);
    if (handler != nullptr) handler->name = kSignalSlots[i].name;
  }
}

// Logs a refused path as first, or as first/second when second is given; a null second also drops
// the slash.
void refuse(const char *operation, const char *what, const char *first, const char *second) {
  tavric_log(TAVRIC_LOG_ERROR, "DeviceManager", "[%s] %s %s%s%s does not fit in %d bytes, no files are written to it",
             operation, what, first != nullptr ? first : "", second != nullptr ? "/" : "",
             second != nullptr ? second : "", TAVRIC_DEVICE_TEXT_SIZE);
}

// "%s/%s" into out when both parts were accepted and the result fits.
bool joinPath(char (&out)[TAVRIC_DEVICE_TEXT_SIZE], const char *first, const char *second) {
  // snprintf returns the length the whole text needs, without the terminator. With 256 bytes, 255
  // characters fit, while a result of 256 already means the text was cut.
  const int n = std::snprintf(out, sizeof out, "%s/%s", first, second);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof out) {
    // Emptied so that a caller who overlooks the result does not find a cut path, which could name
    // a different folder.
    out[0] = '\0';
    return false;
  }
  return true;
}

// Floor, then clamp, because converting a double outside the int32 range is undefined.
// 1700000000.9 gives 1700000000, -0.5 gives -1, 3e9 gives 2147483647 and NaN gives 0.
int32_t wholeSeconds(double t) {
  const double whole = std::floor(t);
  if (std::isnan(whole)) return 0;
  if (whole <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (whole >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(whole);
}

// The INFO start: whole seconds of the run start in 64 bits, so dates past
// 2038-01-19 stay right (startSeconds keeps its 32-bit range for callers).
double infoStartSeconds(double t) {
  const double whole = std::floor(t);
  if (std::isnan(whole)) return 0.0;
  constexpr double kLimit = 9223372036854775807.0;  // 2^63, the int64 range
  if (whole <= -kLimit) return static_cast<double>(std::numeric_limits<int64_t>::min());
  // The test has to include equality: kLimit as a double is exactly 2^63, one more than int64_t
  // can hold, so the cast below would be undefined for it.
  if (whole >= kLimit) return static_cast<double>(std::numeric_limits<int64_t>::max());
  return static_cast<double>(static_cast<int64_t>(whole));
}

// Shared body of both offline set-ups; memoryDump selects the larger rings and switches on the
// MET, signal and INFO files. A refused start or folder does not return early: the recorders are
// still replaced, so nothing of the last run's recorders stays in use, and only the paths are left
// empty.
void offlineSetUp(const char *operation, DeviceManager *dm, const char *runFolder, const char *dataName,
                  const DeviceInfo *info, double startTime, bool memoryDump) {
  dm->startSeconds = wholeSeconds(startTime);
  dm->startTimestamp = startTime;
  dm->runFolderRefused = copyText(dm->runFolder, runFolder) ? 0 : 1;
  dm->dataNameRefused = copyText(dm->dataName, dataName) ? 0 : 1;
  // The sample clocks take a time of 0 or below as "not started" and date
  // from the wall clock instead, so such a start would put two time bases in
  // one recording (the first RR row at -26 s); a run before 1970 is no run.
  const bool startRefused = !(startTime > 0.0 && std::isfinite(startTime));
  // Written as a negated conjunction so that NaN is refused too: NaN > 0.0 is false. Infinity
  // passes the first test and fails the second.
  if (startRefused) {
    tavric_log(TAVRIC_LOG_WARNING, TAVRIC_LOG_SYSTEM_TAG, "[%s] start time %g s is not a date after 1970 and finite: the set-up records nothing",
                      operation, startTime);
  }
  // Points at the device manager's copy, not at the caller's string. Null stands for either
  // refusal, and the steps below test just this pointer.
  const char *folder = dm->runFolderRefused || startRefused ? nullptr : dm->runFolder;
  if (dm->runFolderRefused) refuse(operation, "run folder", runFolder, nullptr);

  createRecorders(dm, folder, info, memoryDump ? kMemoryDumpCapacities : kFolderCapacities);
  // Must follow createRecorders, which makes a new estimator; a flag set earlier would be lost
  // with the old one.
  if (memoryDump && folder != nullptr && dm->metManager != nullptr) dm->metManager->writeFile = 1;

  IBIManager *beat = dm->beatIbiManager;
  IBIManager *rr = dm->rrIbiManager;
  IBICircularBuffer *beatRaw = beat != nullptr ? beat->rawBuffer : nullptr;
  IBICircularBuffer *beatGood = beat != nullptr ? beat->goodBuffer : nullptr;
  IBICircularBuffer *rrRaw = rr != nullptr ? rr->rawBuffer : nullptr;
  if (beatRaw != nullptr) beatRaw->startTime = dm->startTimestamp;
  if (beatGood != nullptr) {
    beatGood->startTime = dm->startTimestamp;
    // Cleared before the conditional set, so that a refused folder leaves no path from an earlier
    // run behind. The same pattern repeats for the paths below; index 1 goes with secondaryPath
    // and index 0 with primaryPath.
    beatGood->secondaryPath[0] = '\0';
    if (folder != nullptr) IBICircularBuffer_setFilePath(beatGood, 1, "%s/IBI", folder);
  }
  if (rrRaw != nullptr) {
    rrRaw->startTime = dm->startTimestamp;
    rrRaw->secondaryPath[0] = '\0';
    if (folder != nullptr) IBICircularBuffer_setFilePath(rrRaw, 1, "%s/RR", folder);
    rrRaw->fileEnabled = 1;
  }
  char ibiFolder[TAVRIC_DEVICE_TEXT_SIZE];
  // This folder is built from baseFolder and dataName, not from runFolder, so a refused run folder
  // alone does not stop these two files. With base "/data", name "a" and start 1700000000.5 the
  // raw file is "/data/a/1700000000.50000_IBI.dat".
  const bool ibiFolderFits = !startRefused && !dm->baseFolderRefused && !dm->dataNameRefused &&
                             joinPath(ibiFolder, dm->baseFolder, dm->dataName);
  // A refused start has already been logged above, so the folder is not blamed for it as well.
  if (!ibiFolderFits && !startRefused) {
    refuse(operation, "IBI folder", dm->baseFolderRefused ? "(base folder)" : dm->baseFolder, dataName);
  }
  if (beatRaw != nullptr) {
    beatRaw->fileEnabled = 1;
    beatRaw->primaryPath[0] = '\0';
    if (ibiFolderFits) IBICircularBuffer_setFilePath(beatRaw, 0, "%s/%.5f_IBI.dat", ibiFolder, startTime);
  }
  if (beatGood != nullptr) {
    beatGood->fileEnabled = 1;
    beatGood->primaryPath[0] = '\0';
    if (ibiFolderFits) IBICircularBuffer_setFilePath(beatGood, 0, "%s/%.5f_IBI_GOOD.dat", ibiFolder, startTime);
  }

  // One common start for the five signal clocks keeps the recorded signals on the same time base.
  dm->bvpTimestamp = startTime;
  dm->gsrTimestamp = startTime;
  dm->accTimestamp = startTime;
  dm->batteryTimestamp = startTime;
  dm->temperatureTimestamp = startTime;

  if (memoryDump) {
    if (folder != nullptr) {
      for (const auto &slot : kSignalSlots) {
        if (dm->*slot.handler != nullptr) (dm->*slot.handler)->recording = 1;
      }
    }
    dm->infoFileEnabled = 1;
  }
  // Has to come after the memory-dump block, which enables INFO without looking at the start time.
  if (startRefused) dm->infoFileEnabled = 0;
}

// Truncation toward zero that cannot overflow an int.
int wholeDuration(float seconds) {
  // The negated comparison catches NaN along with values at or below -2^31. The upper bound is
  // 2^31 because a float cannot represent 2147483647.
  if (!(seconds > -2147483648.0f)) return std::isnan(seconds) ? 0 : std::numeric_limits<int>::min();
  if (seconds >= 2147483648.0f) return std::numeric_limits<int>::max();
  return static_cast<int>(seconds);
}

}  // namespace

void DeviceManager_initSignalHandlers(DeviceManager *dm, const char *runFolder, const char *dataName,
                                      const DeviceInfo *info) {
  if (dm == nullptr) return;
  dm->runFolderRefused = copyText(dm->runFolder, runFolder) ? 0 : 1;
  dm->dataNameRefused = copyText(dm->dataName, dataName) ? 0 : 1;
  char folder[TAVRIC_DEVICE_TEXT_SIZE];
  // The short circuit can leave folder unwritten; that is harmless because it is passed on only
  // when fits is true.
  const bool fits = !dm->baseFolderRefused && !dm->runFolderRefused && joinPath(folder, dm->baseFolder, dm->runFolder);
  if (!fits) {
    refuse("DeviceManager_initSignalHandlers", "recording folder",
           dm->baseFolderRefused ? "(base folder)" : dm->baseFolder, runFolder != nullptr ? runFolder : "");
  }
  createRecorders(dm, fits ? folder : nullptr, info, kLiveCapacities);
  // Both rings get the same number of zeros, so heart rate and its quality code start level with
  // each other.
  for (int i = 0; i < kHrZeroSamples; ++i) {
    SignalHandler_addSample(dm->hrHandler, 0.0f);
    SignalHandler_addSample(dm->hrQiHandler, 0.0f);
  }
}

void DeviceManager_initSignalHandlersForOfflineFolder(DeviceManager *dm, const char *runFolder, const char *dataName,
                                                      const DeviceInfo *info, double startTime) {
  if (dm == nullptr) return;
  offlineSetUp("DeviceManager_initSignalHandlersForOfflineFolder", dm, runFolder, dataName, info, startTime, false);
}

void DeviceManager_initSignalHandlersForOfflineFromMemoryDump(DeviceManager *dm, const char *runFolder,
                                                              const char *dataName, const DeviceInfo *info,
                                                              double startTime) {
  if (dm == nullptr) return;
  offlineSetUp("DeviceManager_initSignalHandlersForOfflineFromMemoryDump", dm, runFolder, dataName, info, startTime,
               true);
}

// Signal handlers are closed first, then INFO is written from the device manager's sample counts,
// then the IBI managers are flushed.
void DeviceManager_closeFiles(DeviceManager *dm) {
  if (dm == nullptr) return;
  SignalHandler *const order[] = {dm->bvpHandler,  dm->bvpGreenHandler,    dm->bvpRedHandler, dm->gsrHandler,
                                  dm->gsrFastHandler, dm->gsrSlowHandler, dm->accXHandler,   dm->accYHandler,
                                  dm->accZHandler, dm->batteryHandler,     dm->temperatureHandler,
                                  dm->tagHandler,  dm->hrHandler,          dm->hrQiHandler};
  for (SignalHandler *handler : order) SignalHandler_closeFile(handler);
  DeviceManager_saveInfoFile(dm);
  IBIManager_flushToFile(dm->beatIbiManager);
  IBIManager_flushToFile(dm->rrIbiManager);
}

void DeviceManager_saveInfoFile(DeviceManager *dm) {
  if (dm == nullptr || dm->infoFileEnabled == 0) return;
  char path[TAVRIC_DEVICE_TEXT_SIZE];
  // The -1 lets one test cover a refused folder and a path that is too long. "/INFO" adds five
  // characters, so a run folder of 251 to 255 characters fits its own field and still fails here.
  const int n = dm->runFolderRefused ? -1 : std::snprintf(path, sizeof path, "%s/INFO", dm->runFolder);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) {
    tavric_log(TAVRIC_LOG_ERROR, "DeviceManager",
               "[DeviceManager_saveInfoFile] INFO path in run folder %s does not fit in %zu bytes, not written",
               dm->runFolderRefused ? "(refused)" : dm->runFolder, sizeof path);
    return;
  }
  // Readers take INFO line by line: an ID with a newline would add lines of
  // its own (a rate of its choosing, say), so such an ID gets no INFO file.
  if (tavric_hasControlCharacter(dm->deviceInfo.deviceId, sizeof dm->deviceInfo.deviceId)) {
    tavric_log(TAVRIC_LOG_ERROR, "DeviceManager",
               "[DeviceManager_saveInfoFile] the device ID holds a control character; %s not written", path);
    return;
  }
  // Mode "w" empties an existing file, so a second save replaces the first instead of adding to
  // it.
  FILE *file = std::fopen(path, "w");
  if (file == nullptr) {
    tavric_log(TAVRIC_LOG_ERROR, "DeviceManager", "[DeviceManager_saveInfoFile] Unable to open file %s", path);
    return;
  }
  const DeviceInfo &info = dm->deviceInfo;
  // The ID may fill its array without a terminator; this bounded length, used as the precision in
  // "%.*s", keeps fprintf inside the array.
  const int idLength = static_cast<int>(strnlen(info.deviceId, sizeof info.deviceId));
  const float fromGsr = static_cast<float>(dm->gsrSampleCount) / dm->gsrSampleRate;
  const auto fromBvp = static_cast<float>(dm->bvpSampleCount / 64);
  // The longer signal decides: 250 GSR samples at 4 per second (62.5 s) against 3840 BVP samples
  // (60 s) give 62. With no GSR samples and a rate of 0 the quotient is NaN, the comparison is
  // false and the BVP length is used.
  const int duration = wholeDuration(fromGsr > fromBvp ? fromGsr : fromBvp);

  // After the first failed write the && skips the remaining ones, but the file is still closed
  // below.
  bool written = std::fprintf(file, "start=%lf\n", infoStartSeconds(dm->startTimestamp)) >= 0;
  written = written && std::fprintf(file, "BVP_sampleRate=%lf\n", dm->bvpSampleCount > 0 ? 64.0 : 0.0) >= 0;
  written = written && std::fprintf(file, "ACC_sampleRate=%lf\n", 32.0) >= 0;
  written = written && std::fprintf(file, "GSR_sampleRate=%f\n", static_cast<double>(dm->gsrSampleRate)) >= 0;
  written = written && std::fprintf(file, "TEMP_sampleRate=%lf\n", 4.0) >= 0;
  written = written && std::fprintf(file, "BATT_sampleRate=%lf\n", 0.05) >= 0;
  written = written && std::fprintf(file, "duration=%d\n", duration) >= 0;
  // The last two numbers are zero-padded and joined without a dot: version2 3 and version3 7 print
  // as "03007".
  written = written && std::fprintf(file, "device_name=%.*s-K%d-%02d%03d\n", idLength, info.deviceId,
                                    info.generation, info.version2, info.version3) >= 0;
  written = written && std::fprintf(file, "device_info=%.*s-K%d-%d.%d-%d.%d.%d.%d", idLength, info.deviceId,
                                    info.generation, info.version1, info.version2, info.version3, info.version4,
                                    info.version5, info.version6) >= 0;
  // Buffered text may reach the disk only at fclose, so a full disk can show up here although
  // every fprintf succeeded.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed)
    tavric_log(TAVRIC_LOG_ERROR, "DeviceManager", "[DeviceManager_saveInfoFile] Unable to write file %s", path);
}
