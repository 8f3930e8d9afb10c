/* One wristband's stream through the library, wired as the app's JNI bridge
 * wires it: a packet handler whose seven slots feed a device manager, the
 * on-wrist rule (on from a conductance of 0.015, off below it), samples made
 * up for lost packets marked as such, the lost packets counted from their
 * sequence numbers, and the results of both analytics paths through one
 * record of callbacks. A native caller needs only this:
 *
 *   DeviceSession *s = NULL;
 *   DeviceSession_init(&s, &info, 64.0, &callbacks);
 *   DeviceSession_setUpOffline(s, "decoded", startTime);
 *   while (next(&payload, &length, &index)) DeviceSession_handle(s, payload, length, index);
 *   DeviceSession_finish(s);
 *   DeviceSession_dealloc(s);
 */
#ifndef TAVRIC_DEVICE_DEVICE_SESSION_H
#define TAVRIC_DEVICE_DEVICE_SESSION_H

#include <stddef.h>
#include <stdint.h>

#include "tavric/device/device_manager.h"
#include "tavric/eda/eda_analyzer.h"
#include "tavric/export.h"
#include "tavric/packets/device_info.h"
#include "tavric/packets/packet_handler.h"
#include "tavric/robust/robust_analytics.h"

TAVRIC_BEGIN_DECLS

/* Results of DeviceSession_handle (and the set-ups). */
#define TAVRIC_SESSION_OK 0
#define TAVRIC_SESSION_NULL (-1)          /* no session (memory was short at init) or a null payload */
#define TAVRIC_SESSION_NO_GENERATION (-2) /* the device record names no generation with a decoder (2, 3, 4) */
#define TAVRIC_SESSION_NO_SET_UP (-3)     /* no recording set-up yet: samples would be dropped */
#define TAVRIC_SESSION_SHORT_PACKET (-4)  /* fewer than TAVRIC_PACKET_PAYLOAD_SIZE bytes */
#define TAVRIC_SESSION_BAD_INDEX (-5)     /* characteristic index outside 0..6 */

/* Every callback may be null; times are s since 1970, as the device manager
 * dates the samples. userData is the first argument of each. */
typedef struct DeviceSessionCallbacks {
  void *userData;
  /* Processed BVP (NaN while the filters start) and the two raw running sums. */
  void (*bvp)(void *userData, double time, float bvp, int red, int green);
  /* Skin conductance (uS) and the two raw readings. */
  void (*eda)(void *userData, double time, float conductance, int fast, int slow);
  /* Raw signed counts, 64 per g. */
  void (*acc)(void *userData, double time, int x, int y, int z);
  void (*temperature)(void *userData, double time, float celsius, int raw);
  void (*battery)(void *userData, double time, float level, int raw);
  /* A button press, dated by the BVP clock (none before the first BVP sample). */
  void (*tag)(void *userData, double time, uint32_t word);
  void (*errorReport)(void *userData, const uint8_t *payload);
  /* A change of the on-wrist state (1 on, 0 off), at the EDA sample that made it. */
  void (*onWrist)(void *userData, double time, int onWrist);
  /* The default analytics: heart rate (bpm, quality code), accepted
   * inter-beat intervals (s, validity), step events, MET minutes. */
  void (*heartRate)(void *userData, double time, float bpm, int quality);
  void (*interval)(void *userData, double time, float ibiSeconds, int validity);
  void (*step)(void *userData, double time, int type, float cadence);
  void (*met)(void *userData, float time, float met, int stepEvents, float temperature, double period);
  /* The motion-robust analytics: any of these set switches them on for the
   * session (tavric/robust/robust_analytics.h); their userData is this
   * record's. */
  RobustHrCallback robustHeartRate;
  RobustIbiCallback robustInterval;
  RobustStepCallback robustSteps;
  RobustHrvCallback hrv;
  RobustRespirationCallback respiration;
  RobustPpgQualityCallback ppgQuality;
  /* The skin conductance analytics: any of these set switches them on for
   * the session (live, tavric/eda/eda_analyzer.h, at the device's EDA rate
   * and the default settings); their userData is this record's. Each tag
   * press is an event of theirs (edaEvent: the response 1..4 s after it, or
   * none). */
  EdaSampleCallback edaSample;
  EdaScrCallback skinConductanceResponse;
  EdaMinuteCallback edaMinute;
  EdaEventCallback edaEvent;
} DeviceSessionCallbacks;

typedef struct DeviceSessionCounters {
  int64_t packets[7];   /* packets handled, by characteristic index */
  int64_t lost[3];      /* packets lost (from sequence numbers): BVP, EDA, acceleration */
  int64_t refused;      /* calls of DeviceSession_handle that returned an error */
  int64_t undatedTags;  /* tags before the first BVP sample, which dates them: not passed on */
  double onWristSeconds; /* EDA time on the wrist */
} DeviceSessionCounters;

typedef struct DeviceSession DeviceSession; /* opaque */

/* Releases *p (if any) and stores a new session for the device described
 * by info (copied; null: no generation), with the host's sample rate
 * (64 for the wristband; 1..1024) and callbacks (copied; null: none).
 * Stores null when memory is short or an argument is out of range. */
TAVRIC_API void DeviceSession_init(DeviceSession **p, const DeviceInfo *info, double sampleRate,
                                   const DeviceSessionCallbacks *callbacks);
/* Null is ignored; does not finish. */
TAVRIC_API void DeviceSession_dealloc(DeviceSession *s);
/* Recording set-up of a decode, as tavric-decode's: every signal file,
 * MET.csv, INFO and the IBI files into folder (an existing folder, under 256
 * bytes), rings of 24 hours; samples dated from startTime (s since 1970,
 * > 0). The default beat detector gets an integrator of its own (see
 * RealTimeHR_keepOwnIntegrator), so that a decode writes no process-wide
 * value. Returns TAVRIC_SESSION_OK, or TAVRIC_SESSION_NO_SET_UP for a start
 * or a folder the set-up refuses, or when memory was short for any part of
 * the sample path. */
TAVRIC_API int DeviceSession_setUpOffline(DeviceSession *s, const char *folder, double startTime);
/* Live set-up, as the app's: the run's files under baseFolder/runFolder,
 * samples dated by the real-time clock. The default beat detector gets an
 * integrator of its own from 0, as offline, so that two sessions in one
 * process (two wristbands) do not mix their beats; only the JNI bridge's run
 * feeds the process-wide integratorState. TAVRIC_SESSION_NO_SET_UP when
 * memory was short for any part of the sample path. */
TAVRIC_API int DeviceSession_setUpLive(DeviceSession *s, const char *baseFolder, const char *runFolder,
                                       const char *name);
/* One notification payload (length bytes, at least 20; the decoder reads 20)
 * of characteristic index 0..6 (TAVRIC_PACKET_CHARACTERISTIC_COUNT - 1).
 * Returns TAVRIC_SESSION_OK or why nothing was decoded. */
TAVRIC_API int DeviceSession_handle(DeviceSession *s, const uint8_t *payload, size_t length, int characteristicIndex);
/* End of the stream: what the robust and skin conductance analytics hold,
 * then the recording's files. The session may be set up again afterwards. */
TAVRIC_API void DeviceSession_finish(DeviceSession *s);
/* Counters so far (zeros for null). */
TAVRIC_API DeviceSessionCounters DeviceSession_counters(const DeviceSession *s);
/* 1 while the bvp, eda or acc callback being called passes a sample the
 * packet handler made up for a lost packet, else 0 (also for null). The
 * callbacks keep their signatures, so that callers built against them stay
 * compatible; a callback that wants the mark asks for it here. */
TAVRIC_API int DeviceSession_sampleFilled(const DeviceSession *s);
/* The objects the session wires (null for null), for what the callbacks do
 * not carry; the session owns them. */
TAVRIC_API DeviceManager *DeviceSession_deviceManager(DeviceSession *s);
TAVRIC_API PacketHandler *DeviceSession_packetHandler(DeviceSession *s);
/* The on-wrist rule: the state after conductance g from state (0 off, 1 on);
 * NaN changes nothing. */
TAVRIC_API int DeviceSession_onWristStateAfter(int state, float g);

/* A recording set-up of the caller's choice (a memory dump into a folder of
 * its own naming, the folder set-up, the live set-up with a clock of its
 * own): setUp(userData, dm, info) runs one of the set-ups of
 * tavric/device/recording_setup.h on dm, a new device manager made with
 * baseFolder (under 256 bytes) and already wired to the session; info is the
 * session's device record. The session then runs as after its other
 * set-ups (the robust and skin conductance analytics started if asked for). Returns
 * TAVRIC_SESSION_OK, or TAVRIC_SESSION_NO_SET_UP when setUp left dm without
 * its whole sample path (or was null). Unlike DeviceSession_setUpOffline it
 * leaves the default beat detector on the process-wide integrator. */
typedef void (*DeviceSessionSetUp)(void *userData, DeviceManager *dm, const DeviceInfo *info);
TAVRIC_API int DeviceSession_setUpWith(DeviceSession *s, const char *baseFolder, DeviceSessionSetUp setUp,
                                       void *userData);

TAVRIC_END_DECLS

#endif
