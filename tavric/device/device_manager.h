/* Per-run state of one streaming run: the filters, estimators and recorders
 * that raw samples pass through, the timestamp of the last sample of every
 * signal, the device data and the EDA calibration, and the callbacks that
 * receive the analytics' results. The recording set-ups are in
 * tavric/device/recording_setup.h. */
#ifndef TAVRIC_DEVICE_DEVICE_MANAGER_H
#define TAVRIC_DEVICE_DEVICE_MANAGER_H

#include <stdint.h>

#include "tavric/activity/acc_manager.h"
#include "tavric/activity/met_manager.h"
#include "tavric/calibration/conductance.h"
#include "tavric/cardiac/hr_manager.h"
#include "tavric/cardiac/ibi_manager.h"
#include "tavric/cardiac/real_time_hr.h"
#include "tavric/dsp/fir_filter.h"
#include "tavric/dsp/kalman_filter.h"
#include "tavric/eda/eda_analyzer.h"
#include "tavric/export.h"
#include "tavric/packets/device_info.h"
#include "tavric/recording/signal_handler.h"
#include "tavric/robust/robust_analytics.h"

TAVRIC_BEGIN_DECLS

#define TAVRIC_DEVICE_TEXT_SIZE 256

/* Smallest positive normal float: smoothedTemperature until the first
 * temperature sample of a run. */
#define TAVRIC_DEVICE_NO_TEMPERATURE 1.17549435e-38f

/* MET report: step events of the interval, MET, mean temperature (deg C),
 * interval end (s since 1970, single precision), interval length (60 s). */
typedef void (*DeviceManagerMetCallback)(void *userData, int steps, float met, float temperature, float time,
                                         double period);
/* Accepted inter-beat interval: validity code (0), ibi (s), time (s). */
typedef void (*DeviceManagerIbiCallback)(void *userData, int validity, float ibi, double timestamp);
/* Spectral heart rate: quality code, rate (beats per minute), BVP time (s since 1970). */
typedef void (*DeviceManagerHrCallback)(void *userData, int quality, float hr, double timestamp);
/* Step event: counter type, cadence (peaks per minute, 0 after a pause), time (s since 1970). */
typedef void (*DeviceManagerStepCallback)(void *userData, int type, float cadence, double time);

typedef struct DeviceManager {
  int32_t bvpSampleCount; /* BVP samples processed in this run */
  int32_t gsrSampleCount; /* EDA samples processed in this run */
  int32_t onWristState;   /* 0 off, 1 on; kept by the host glue */
  FirFilter *greenFir;    /* 31 taps on the green channel */
  FirFilter *mixFir;      /* 31 taps on the green/red mix */
  FirFilter *baselineFir; /* 13 taps, 9 samples apart (117 long) */
  KalmanFilter *bvpKalman;
  /* Time of the last sample of each signal, s since 1970; 0 until the first. */
  double bvpTimestamp;
  double gsrTimestamp;
  double accTimestamp;
  double temperatureTimestamp;
  double batteryTimestamp;
  float smoothedTemperature; /* deg C; TAVRIC_DEVICE_NO_TEMPERATURE until the first sample */
  float batteryLevel;        /* last level, fraction 0..1 */
  RealTimeHR *realTimeHr;
  IBIManager *beatIbiManager; /* intervals of the beat detector */
  IBIManager *rrIbiManager;   /* intervals of the spectral estimator */
  /* One recorder per signal, created by a recording set-up (null before). */
  SignalHandler *gsrHandler;
  SignalHandler *gsrFastHandler;
  SignalHandler *gsrSlowHandler;
  SignalHandler *batteryHandler;
  SignalHandler *temperatureHandler;
  SignalHandler *tagHandler;
  SignalHandler *accXHandler;
  SignalHandler *accYHandler;
  SignalHandler *accZHandler;
  SignalHandler *bvpHandler;
  SignalHandler *bvpRedHandler;
  SignalHandler *bvpGreenHandler;
  SignalHandler *hrHandler;
  SignalHandler *hrQiHandler;
  HRManager *hrManager;
  AccManager *accManager;
  METManager *metManager; /* created by a recording set-up (null before) */
  DeviceInfo deviceInfo;
  char baseFolder[TAVRIC_DEVICE_TEXT_SIZE]; /* NUL-terminated; empty when refused */
  char runFolder[TAVRIC_DEVICE_TEXT_SIZE];
  char dataName[TAVRIC_DEVICE_TEXT_SIZE];
  int32_t startSeconds;   /* whole-second run start, clamped to the int32 range (INFO writes it from startTimestamp) */
  double startTimestamp;  /* run start, s since 1970 */
  int32_t infoFileEnabled; /* nonzero: DeviceManager_closeFiles writes INFO */
  ConductanceState gsrCalibration;
  float gsrSampleRate; /* EDA samples per second, 4 or 16 (0 before DeviceManager_setDeviceData) */
  void *userData;      /* first argument of the four callbacks */
  DeviceManagerMetCallback metCallback;
  DeviceManagerIbiCallback ibiCallback;
  DeviceManagerHrCallback hrCallback; /* null: no heart-rate report */
  DeviceManagerStepCallback stepCallback;
  /* Private: nonzero when a text given to DeviceManager_init or a set-up did
   * not fit its field, so no path is composed from it. */
  int32_t baseFolderRefused;
  int32_t runFolderRefused;
  int32_t dataNameRefused;
  /* The motion-robust analytics, beside the default ones: null unless a
   * caller enabled them (DeviceManager_enableRobustAnalytics). */
  RobustAnalytics *robustAnalytics;
  /* Private: the on-wrist state last given to the robust analytics; they
   * follow onWristState only once the host glue has set it to 1. */
  int32_t robustOnWrist;
  int32_t robustFollowsOnWrist;
  /* Set by the host glue: nonzero while the samples it passes were made up
   * for lost packets (the packet handler's filling flag). The robust
   * analytics treat them as missing; nothing else reads it. */
  int32_t samplesFilled;
  /* Private: this run's own generation-4 EDA calibration, built by its first
   * EDA sample; gsrCalibration keeps the rest of the conversion state. */
  CoraRunCalibration gsrRunCalibration;
  /* The skin conductance analytics: null unless a caller enabled them
   * (DeviceManager_enableEdaAnalytics). A caller gives them its events
   * (tag presses, stimuli) with EdaAnalyzer_addEvent. */
  EdaAnalyzer *edaAnalytics;
  /* Private: they follow onWristState only once the glue has set it to 1. */
  int32_t edaFollowsOnWrist;
} DeviceManager;

/* Releases the device manager in *p (if any) and stores a new one (null when
 * memory is short; p null is ignored). baseFolder: parent folder of the live
 * run folders, copied; null counts as empty. A folder of 256 bytes or more is
 * refused with a message: the run then records no files under it. */
TAVRIC_API void DeviceManager_init(DeviceManager **p, const char *baseFolder);
/* Releases dm and everything it owns, without flushing; null is ignored. */
TAVRIC_API void DeviceManager_dealloc(DeviceManager *dm);
/* Copies *info (null is ignored), chooses the EDA rate (16 Hz when version5
 * is 2 and version6 > 317, else 4 Hz) and the device's EDA offset by its ID
 * (0 for an unlisted ID). */
TAVRIC_API void DeviceManager_setDeviceData(DeviceManager *dm, const DeviceInfo *info);

/* Analytics results. Each ignores a null dm; the MET estimator is fed only
 * once a recording set-up has created it. */
/* ibi in s: adds 60/ibi to the MET estimator, then calls ibiCallback. */
TAVRIC_API void DeviceManager_didReceiveIBI(DeviceManager *dm, int validity, float ibi, double timestamp);
/* Adds the step to the MET estimator when cadence > 0; calls stepCallback always. */
TAVRIC_API void DeviceManager_didReceiveStep(DeviceManager *dm, int type, float cadence, double time);
TAVRIC_API void DeviceManager_didReceiveMET(DeviceManager *dm, int steps, float met, float temperature, float time,
                                            double period);
TAVRIC_API void DeviceManager_didReceiveHR(DeviceManager *dm, int quality, float hr, double timestamp);

/* Sample conversions. rate: the host's sample rate (64 in normal use); the
 * sample is dated by advancing its signal's timestamp (from the real-time
 * clock at the first sample, or from the offline start time). A sample that
 * reaches a device manager without a recording set-up (or a null dm) is
 * dropped: nothing changes, and BVP and EDA return NaN. */

/* first: red channel, second: green channel (raw running sums). Returns the
 * processed BVP value, which may be NaN. */
TAVRIC_API float DeviceManager_addSampleToBvp(DeviceManager *dm, int first, int second, float rate);
/* Processes one BVP sample dated timestamp (s since 1970): filters, motion
 * canceller, heart-rate estimators, "BVP" recorder; returns the processed value. */
TAVRIC_API float DeviceManager_computeBvpSampleWithNewAlgorithmFromHolyMatlabwith(DeviceManager *dm, float red,
                                                                                float green, double timestamp);
/* Raw signed acceleration counts (-128..127); feeds step counting, MET and
 * the heart-rate estimator. */
TAVRIC_API void DeviceManager_addSampleToAcc(DeviceManager *dm, int8_t x, int8_t y, int8_t z, double rate);
/* raw in units of 0.02 K; returns deg C. Reads nothing from dm. */
TAVRIC_API float DeviceManager_temperatureFromRaw(DeviceManager *dm, int raw);
/* temperature in deg C; returns it unchanged (the MET estimator gets it smoothed). */
TAVRIC_API float DeviceManager_addSampleToSt(DeviceManager *dm, float temperature, double rate);
/* Records tagCount / rate + startTimestamp in "tag"; returns tagCount. */
TAVRIC_API float DeviceManager_addSampleToTag(DeviceManager *dm, int tagCount, double rate);
/* raw 10-bit reading; returns the battery level, fraction 0.01..1 (0..1 on generation 4). */
TAVRIC_API float DeviceManager_addSampleToBattery(DeviceManager *dm, uint16_t raw, double rate);

/* EDA pair (fast reading, slow reading); returns the skin conductance.
 * Generation 4 takes the ...ForCora path, every other generation ...ForBrio
 * (the code names: tavric/packets/device_info.h). */
TAVRIC_API float DeviceManager_addSampleToGsr(DeviceManager *dm, uint16_t first, uint16_t second, float rate);
/* Dated at 1 / gsrSampleRate; rate is not used. */
TAVRIC_API float DeviceManager_addSampleToGsrForCora(DeviceManager *dm, uint16_t first, uint16_t second, float rate);
/* Dated at 16 / rate. */
TAVRIC_API float DeviceManager_addSampleToGsrForBrio(DeviceManager *dm, uint16_t first, uint16_t second, float rate);

/* The motion-robust analytics (tavric/robust/robust_analytics.h), fed from
 * the samples this device manager already has: the green optical channel at
 * ppgRate and the acceleration (64 counts per g) at accRate, with this
 * manager's timestamps, and onWristState. Their results go to callbacks
 * (copied; null for none), beside and independent of the default analytics,
 * which stay exactly as they are. Enabling again starts them afresh; a
 * recording set-up restarts them too, so each run starts clean. Returns 0,
 * or -1 for a null dm, -2 when a rate is out of range or memory is short
 * (they are then off). */
TAVRIC_API int DeviceManager_enableRobustAnalytics(DeviceManager *dm, double ppgRate, double accRate,
                                                   const RobustAnalyticsCallbacks *callbacks);
/* Switches them off and releases them; null dm is ignored. */
TAVRIC_API void DeviceManager_disableRobustAnalytics(DeviceManager *dm);
/* The skin conductance analytics (tavric/eda/eda_analyzer.h, live), fed
 * with every EDA sample's conductance at this manager's EDA timestamps,
 * flagged filled (samplesFilled) and off the wrist (onWristState 0, once it
 * has been 1). rate: the EDA rate, 0 for the device's (gsrSampleRate, known
 * after DeviceManager_setDeviceData); settings and callbacks copied, null for
 * the defaults and none. Beside the default analytics, which stay exactly as
 * they are; a recording set-up starts them afresh. Returns 0, -1 for a null
 * dm, -2 when the rate is unknown or out of range or memory is short (they
 * are then off). */
TAVRIC_API int DeviceManager_enableEdaAnalytics(DeviceManager *dm, double rate, const EdaSettings *settings,
                                                const EdaCallbacks *callbacks);
/* Switches them off and releases them; null dm is ignored. */
TAVRIC_API void DeviceManager_disableEdaAnalytics(DeviceManager *dm);
/* End of the stream: reports the responses, events and minutes they hold. */
TAVRIC_API void DeviceManager_finishEdaAnalytics(DeviceManager *dm);
/* End of the stream for the robust analytics: reports what they still hold
 * (the last intervals, a last partial HRV window). Call it when a run ends,
 * before DeviceManager_closeFiles, which leaves them alone. */
TAVRIC_API void DeviceManager_finishRobustAnalytics(DeviceManager *dm);

TAVRIC_END_DECLS

#endif
