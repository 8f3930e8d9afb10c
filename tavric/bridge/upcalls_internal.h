/* Upcalls into the host objects and the callbacks that the packet handler's
 * delegate slots and the device manager's callbacks point at. The callbacks
 * ignore userData and work on the bridge's device manager. */
#ifndef TAVRIC_BRIDGE_UPCALLS_INTERNAL_H
#define TAVRIC_BRIDGE_UPCALLS_INTERNAL_H

#include <jni.h>
#include <stdint.h>

#include "tavric/export.h"

TAVRIC_BEGIN_DECLS

/* Invoke a void method of the delegate (CallDelegate) or the device-manager
 * object (CallDeviceManager); the arguments follow the method's signature,
 * floats passed as doubles. A thread the Java VM does not know is attached
 * for this one call and detached afterwards; when attaching fails, or before
 * init, or while a host exception is pending, the upcall is skipped. */
void CallDelegate(jmethodID method, ...);
void CallDeviceManager(jmethodID method, ...);
/* Invokes optional host method `method` (an OptionalMethod) on the object
 * that declares it; nothing when the host declares none. */
void CallOptionalHostMethod(int method, ...);

/* Packet handler delegate slots. */
void cDelegate_addSampleToBvp(void *userData, int first, int second);
void cDelegate_addSampleToGsr(void *userData, uint16_t first, uint16_t second);
void cDelegate_addSampleToAcc(void *userData, int x, int y, int z);
void cDelegate_addSampleToBattery(void *userData, uint16_t raw);
void cDelegate_addSampleToSt(void *userData, int raw);
void cDelegate_addSampleToTag(void *userData, uint32_t word);
void cDelegate_logErrorPacketFromDevice(void *userData, const uint8_t *payload);

/* Device manager and IBI manager callbacks. */
void cDelegate_didReceiveIBI(void *userData, int validity, float ibi, double timestamp);
void cDelegate_didReceiveMET(void *userData, int steps, float met, float temperature, float time, double period);
void cDelegate_didReceiveStep(void *userData, int type, float cadence, double time);
/* Same shape as the IBI manager's HRV callback; the host has no use for it. */
void cDelegate_didReceiveStressData(void *userData, int windowSeconds, int count, int reserved, double stressIndex,
                                    double lf, double hf, float meanHr, double lfPlusHf, double reserved2,
                                    double windowStart);

/* The default estimator's heart rate (DeviceManager hrCallback), for a host
 * that declares didReceiveHeartRate(float bpm, int quality, double timestamp). */
void cDelegate_didReceiveHeartRate(void *userData, int quality, float hr, double timestamp);
/* The motion-robust analytics' callbacks (RobustAnalyticsCallbacks), for a
 * host that declares didReceiveRobustHeartRate(float bpm, float confidence,
 * int status, double timestamp), didReceiveRobustIbi(float ibi, int flags,
 * double timestamp) or didReceiveRobustSteps(int steps, float cadence,
 * double timestamp). */
void cDelegate_didReceiveRobustHeartRate(void *userData, double time, float hrBpm, float confidence, int status);
void cDelegate_didReceiveRobustIbi(void *userData, double time, float ibiSeconds, int flags);
void cDelegate_didReceiveRobustSteps(void *userData, double time, int32_t steps, float cadenceSpm);
/* didReceiveRespiration(float rateBrpm, float quality, int reason, double
 * timestamp): every 5 s, the breathing rate of the 32-s window ending at
 * timestamp (NaN with a nonzero RobustRespirationReason when there is none). */
struct RobustRespirationResult;
void cDelegate_didReceiveRespiration(void *userData, const struct RobustRespirationResult *r);

/* didReceiveSkinConductanceResponse(double onset, double peak, float
 * amplitudeUs, int flag): each skin conductance response of the live
 * analytics (tavric/eda/eda_analyzer.h), onset and peak in s since 1970,
 * flag EDA_SCR_ARTEFACT (1) when it overlaps an artefact; at most
 * TAVRIC_EDA_MAX_SCR_DELAY_S after its onset. */
struct EdaScr;
void cDelegate_didReceiveSkinConductanceResponse(void *userData, const struct EdaScr *scr);

/* The on-wrist rule: the state that follows `state` (0 off, 1 on) after a
 * conductance g; one threshold at 0.015 (single precision), NaN changes nothing. */
int tavric_onWristStateAfter(int state, float g);

TAVRIC_END_DECLS

#endif
