/* A native C caller: it sees the library only through <tavric/tavric.h>. */
#include <tavric/tavric.h>

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The records as native callers have always laid them out, written down
 * here independently of the library's headers: a field that moves, or a
 * record that grows where callers allocate it, fails to compile. Records the
 * library allocates may grow only after their last listed field. */
struct LaidOutDeviceInfo {
  /* The 256 text bytes and eight 4-byte integers leave no room for padding, so the record is 288
     bytes. It is also embedded by value in the packet handler, device manager and signal handler
     layouts below, so a change here moves the fields that follow it in all three. */
  char deviceId[256];
  int32_t generation, extraCode, version1, version2, version3, version4, version5, version6;
};
/* Two floats and four 4-byte integers, 24 bytes in all. convertsInACallersOwnState allocates
   exactly this much and has the library work in it, which is why the size must match and not
   merely be large enough. */
struct LaidOutConductanceState {
  float deviceOffset, adaptiveOffset;
  int32_t sampleCount, cachedRow, cachedSlow, rowSelector;
};
/* The four single bytes fill one 4-byte word, so bvpSum1 starts at offset 4 with no padding. A
   fifth byte field among them would push every sum and counter on by 4. */
struct LaidOutPacketHandler {
  uint8_t lastBvpSequence, lastEdaSequence, lastAccSequence, batteryStarted;
  int32_t bvpSum1, bvpSum2, bvpCount, edaCount, accCount, edaBase;
  struct LaidOutDeviceInfo deviceInfo;
  void *userData;
  /* The callbacks are written as plain void functions because only their places count here:
     nothing is called through this view. decodesABvpPacket sets the real field, with its real
     signature, through the library's own type. */
  void (*addSampleToBvp)(void), (*addSampleToGsr)(void), (*addSampleToAcc)(void), (*addSampleToBattery)(void),
      (*addSampleToSt)(void), (*addSampleToTag)(void), (*logErrorPacketFromDevice)(void);
};
/* Pointers to the library's parts are kept as void * and cast to the matching view where they are
   read. deviceInfo and gsrCalibration lie inside the record by value, so growth in either shifts
   all the fields after it, down to the callbacks. */
struct LaidOutDeviceManager {
  int32_t bvpSampleCount, gsrSampleCount, onWristState;
  void *greenFir, *mixFir, *baselineFir, *bvpKalman;
  double bvpTimestamp, gsrTimestamp, accTimestamp, temperatureTimestamp, batteryTimestamp;
  float smoothedTemperature, batteryLevel;
  void *realTimeHr, *beatIbiManager, *rrIbiManager;
  void *gsrHandler, *gsrFastHandler, *gsrSlowHandler, *batteryHandler, *temperatureHandler, *tagHandler, *accXHandler,
      *accYHandler, *accZHandler, *bvpHandler, *bvpRedHandler, *bvpGreenHandler, *hrHandler, *hrQiHandler;
  void *hrManager, *accManager, *metManager;
  struct LaidOutDeviceInfo deviceInfo;
  char baseFolder[256], runFolder[256], dataName[256];
  int32_t startSeconds;
  double startTimestamp;
  int32_t infoFileEnabled;
  struct LaidOutConductanceState gsrCalibration;
  float gsrSampleRate;
  void *userData;
  void (*metCallback)(void), (*ibiCallback)(void), (*hrCallback)(void), (*stepCallback)(void);
};
/* A double, a float and an int make 16 bytes. Intervals are passed by value and stored side by
   side in a buffer's entries, so both the size and each offset are part of the contract. */
struct LaidOutIbiStruct {
  double timestamp;
  float ibi;
  int validity;
};
struct LaidOutIBICircularBuffer {
  void *entries;
  int writeIndex, windowStart, flushIndex, flaggedCount, fileEnabled;
  float flaggedSum;
  int capacity, fileMode;
  double startTime;
  char primaryPath[256], secondaryPath[256];
  int headerWritten;
};
/* One layout serves the double, float and int32 matrices, since they differ only in what values
   points to. The single bool at the end is followed by padding, which sizeof counts as well. */
struct LaidOutEmxArray {
  void *values;
  int32_t *shape;
  int32_t allocated, dimCount;
  bool ownsValues;
};
struct LaidOutFirFilter {
  float *samples, *secondSamples, *taps;
  int stride, length, position;
};
struct LaidOutMovingAverage {
  int length, count, position, isGrowing;
  float *ring;
  float sum;
};
struct LaidOutButterFilter {
  double *denominator, *numerator, *inputHistory, *outputHistory;
  float *inputHistoryFloat, *outputHistoryFloat;
  int isBandPass, averageLength;
  float *averageRing;
  int averageIndex;
  float averageSum;
};
struct LaidOutKalmanFilter {
  int weightCount;
  double processNoise, processNoiseMin, processNoiseMax, processNoiseStep;
  float covarianceScale;
  float *signalWindow, *referenceWindow;
  int warmupCount;
  float *weights, *gainVector, *covarianceNext, *covariance, *identity;
  double *processNoiseMatrix;
  float motionScore;
};
/* Where doubles are aligned to 8, the int, three floats and int take 20 bytes and inputHistory
   starts at 24, after 4 bytes of padding. A further 4-byte field put before it would fill that gap
   and leave inputHistory where it is, so the offset of each field is asserted and not only that of
   the arrays. */
struct LaidOutStepCounter {
  int type;
  float previous2, previous1, lastMinimum;
  int streak;
  double inputHistory[5], outputHistory[5];
  double lastPeakTime;
  void *userData;
  void (*callback)(void);
};
struct LaidOutAccManager {
  struct LaidOutStepCounter *counters[4];
  float smoothedX, smoothedY, smoothedZ;
  int orientation;
  void *stepUserData;
  void (*stepCallback)(void);
};
/* With doubles aligned to 8, the float is followed by 4 bytes of padding and an entry takes 16
   bytes, not 12. The series below multiply this by their entry counts: 1200 entries are 19200
   bytes. */
struct LaidOutTimedValue {
  float value;
  double time;
};
struct LaidOutShortSeries {
  struct LaidOutTimedValue entries[1200];
  int count, limit;
};
/* The series are held by value, one after the other, so the entry count of each decides where the
   next one begins. The assertions name whole series only; a changed capacity or entry size shows
   up as a move of the member behind it, and for accDiff that is changeCountX. */
struct LaidOutMETManager {
  double lastFlushTime;
  char folder[256];
  int writeHeader, writeFile;
  struct LaidOutShortSeries hr;
  struct {
    struct {
      int type;
      float cadence;
      double time;
    } entries[14400];
    int count;
  } steps;
  struct LaidOutShortSeries temperature;
  struct {
    struct LaidOutTimedValue entries[14400];
    int count;
  } gsr;
  struct {
    /* Three signed bytes to an entry, without padding: 14400 entries take 43200 bytes, a multiple
       of 4, so count follows directly. The entries of accDiff also hold three bytes, but the
       double after them brings each to 16 where doubles are aligned to 8. */
    int8_t entries[14400][3];
    int count;
  } acc;
  struct {
    struct {
      uint8_t x, y, z;
      double time;
    } entries[14400];
    int count;
  } accDiff;
  int changeCountX, changeCountY, changeCountZ;
  void *metUserData;
  void (*metCallback)(void);
};
struct LaidOutRealTimeHR {
  double lastSampleTime;
  float peakLevel, troughLevel;
  double candidateTime, lastBeatTime;
  struct LaidOutButterFilter *bandPass;
  float previousSamples[2], previousLevels[2];
};
/* The array dimensions are as much a part of the layout as the order of the fields. cosineTable
   alone is 221 * 640 floats, 565760 bytes, so one row more or less moves everything from spectrum
   to normMean. */
struct LaidOutHRManager {
  float bvpBuffer[64000], bvpWindow[640], accBuffer[64000], accWindow[640], accFilteredBuffer[64000];
  int bvpCount, bvpTotal, accCount, estimateCount, accNormCount;
  float accAutocorr[640];
  float cosineTable[221][640];
  float spectrum[4096][2];
  void *fftForward, *fftInverse;
  float frequencyAxis[4096], bvpPsd[4096], accPsd[4096];
  float candidateScores[221], bestScore;
  float previousHr, lastAcc[3], accFilterState[5], ppgFilterState[5], matchFilterState[50], peakHistory[4];
  int beatIntervalPerSample[1280];
  int lastBeatSample, beatIntervals[3];
  float hrBpm, beatIbiSeconds, beatTimeSeconds;
  int samplesSinceBeat, hrQuality;
  float normVariance, normMean;
};
/* pending holds three intervals by value (48 bytes), while the two buffers and the filter are
   separate records reached through pointers. Growth in IbiStruct would therefore move
   referenceFilter and all that follows, but growth at the end of a buffer or filter would not. */
struct LaidOutIBIManager {
  struct LaidOutIBICircularBuffer *rawBuffer, *goodBuffer;
  int hrvEnabled, consecutiveValid;
  struct LaidOutIbiStruct pending[3];
  struct LaidOutButterFilter *referenceFilter;
  double startTimestamp, currentTime;
  float reference, tolerance;
  double lastHrvTime;
  void *userData;
  void (*onIbi)(void), (*onHrv)(void);
};
struct LaidOutCircularBufferFloat {
  float *floatSamples;
  double *doubleSamples;
  int isDouble, keepCount, writeIndex, capacity, mode;
  char name[260];
};
/* name is a pointer here, whereas the ring's own name is an array inside its record. Turning
   either into the other kind would move the fields after it. */
struct LaidOutSignalHandler {
  int isDouble, capacity;
  struct LaidOutCircularBufferFloat *buffer;
  char folder[256];
  struct LaidOutDeviceInfo deviceInfo;
  const char *name;
  int recording;
};
/* The two blocks lie inside the record, 2 * 672 = 1344 bytes, directly after the file pointer.
   fill and activeBlock sit behind them, so their offsets also guard the block size. */
struct LaidOutPacketSaver {
  char folder[256], deviceName[256], runName[256], path[256];
  void *file;
  uint8_t blocks[2][672];
  uint32_t fill;
  uint16_t activeBlock;
};

/* For records that callers allocate, embed or pass by value, where even growth at the end breaks
   them. sizeof includes padding, so the match is exact. #T turns the type's name into text, giving
   a message such as "DeviceInfo changed size". */
#define SAME_SIZE(T, L) _Static_assert(sizeof(T) == sizeof(struct L), #T " changed size")
/* Both sides use the same field name, so renaming a field in the library's header stops the build
   just as moving it does. Only the place is compared: a field that changes its type but not its
   offset is noticed through the offset of the field after it, or through the size. */
#define AT(T, L, f) _Static_assert(offsetof(T, f) == offsetof(struct L, f), #T "." #f " moved")
/* A record the library allocates: the listed fields first, its own after. */
#define TAIL_AFTER(T, L) _Static_assert(sizeof(T) >= sizeof(struct L), #T " lost fields")

SAME_SIZE(DeviceInfo, LaidOutDeviceInfo);
AT(DeviceInfo, LaidOutDeviceInfo, generation);
AT(DeviceInfo, LaidOutDeviceInfo, version6);

SAME_SIZE(ConductanceState, LaidOutConductanceState);
AT(ConductanceState, LaidOutConductanceState, deviceOffset);
AT(ConductanceState, LaidOutConductanceState, adaptiveOffset);
AT(ConductanceState, LaidOutConductanceState, sampleCount);
AT(ConductanceState, LaidOutConductanceState, cachedRow);
AT(ConductanceState, LaidOutConductanceState, cachedSlow);
AT(ConductanceState, LaidOutConductanceState, rowSelector);

/* Growth behind logErrorPacketFromDevice is allowed, since callers get this record from
   PacketHandler_init and do not allocate it. The size test alone would accept a field inserted in
   the middle, so the offsets below must accompany it. */
TAIL_AFTER(PacketHandler, LaidOutPacketHandler);
AT(PacketHandler, LaidOutPacketHandler, batteryStarted);
AT(PacketHandler, LaidOutPacketHandler, bvpSum1);
AT(PacketHandler, LaidOutPacketHandler, edaBase);
AT(PacketHandler, LaidOutPacketHandler, deviceInfo);
AT(PacketHandler, LaidOutPacketHandler, userData);
AT(PacketHandler, LaidOutPacketHandler, addSampleToBvp);
AT(PacketHandler, LaidOutPacketHandler, logErrorPacketFromDevice);

TAIL_AFTER(DeviceManager, LaidOutDeviceManager);
AT(DeviceManager, LaidOutDeviceManager, onWristState);
AT(DeviceManager, LaidOutDeviceManager, greenFir);
AT(DeviceManager, LaidOutDeviceManager, bvpKalman);
AT(DeviceManager, LaidOutDeviceManager, bvpTimestamp);
AT(DeviceManager, LaidOutDeviceManager, batteryTimestamp);
AT(DeviceManager, LaidOutDeviceManager, smoothedTemperature);
AT(DeviceManager, LaidOutDeviceManager, batteryLevel);
AT(DeviceManager, LaidOutDeviceManager, realTimeHr);
AT(DeviceManager, LaidOutDeviceManager, rrIbiManager);
/* gsrHandler and hrQiHandler are the two ends of a run of 14 handler pointers. With both pinned, a
   handler added or removed anywhere between them moves the second one. */
AT(DeviceManager, LaidOutDeviceManager, gsrHandler);
AT(DeviceManager, LaidOutDeviceManager, hrQiHandler);
AT(DeviceManager, LaidOutDeviceManager, hrManager);
AT(DeviceManager, LaidOutDeviceManager, metManager);
AT(DeviceManager, LaidOutDeviceManager, deviceInfo);
AT(DeviceManager, LaidOutDeviceManager, baseFolder);
AT(DeviceManager, LaidOutDeviceManager, dataName);
AT(DeviceManager, LaidOutDeviceManager, startSeconds);
AT(DeviceManager, LaidOutDeviceManager, startTimestamp);
AT(DeviceManager, LaidOutDeviceManager, infoFileEnabled);
AT(DeviceManager, LaidOutDeviceManager, gsrCalibration);
AT(DeviceManager, LaidOutDeviceManager, gsrSampleRate);
AT(DeviceManager, LaidOutDeviceManager, userData);
AT(DeviceManager, LaidOutDeviceManager, metCallback);
AT(DeviceManager, LaidOutDeviceManager, stepCallback);

SAME_SIZE(IbiStruct, LaidOutIbiStruct);
AT(IbiStruct, LaidOutIbiStruct, ibi);
AT(IbiStruct, LaidOutIbiStruct, validity);

TAIL_AFTER(IBICircularBuffer, LaidOutIBICircularBuffer);
AT(IBICircularBuffer, LaidOutIBICircularBuffer, flaggedSum);
AT(IBICircularBuffer, LaidOutIBICircularBuffer, startTime);
AT(IBICircularBuffer, LaidOutIBICircularBuffer, secondaryPath);
AT(IBICircularBuffer, LaidOutIBICircularBuffer, headerWritten);

/* All three matrix types are held to the one layout, and the field checks are spread over them. A
   new element type needs its own size line here. */
SAME_SIZE(emxArray_real_T, LaidOutEmxArray);
SAME_SIZE(emxArray_real32_T, LaidOutEmxArray);
SAME_SIZE(emxArray_int32_T, LaidOutEmxArray);
AT(emxArray_real_T, LaidOutEmxArray, shape);
AT(emxArray_int32_T, LaidOutEmxArray, ownsValues);

AT(emxArray_real32_T, LaidOutEmxArray, dimCount);
AT(emxArray_real_T, LaidOutEmxArray, allocated);

/* Further fields of the records whose sizes are asserted above. A field added to a layout needs
   its own line, because the assertions do not walk the members by themselves. */
AT(DeviceInfo, LaidOutDeviceInfo, extraCode);
AT(DeviceInfo, LaidOutDeviceInfo, version1);
AT(DeviceInfo, LaidOutDeviceInfo, version2);
AT(DeviceInfo, LaidOutDeviceInfo, version3);
AT(DeviceInfo, LaidOutDeviceInfo, version4);
AT(DeviceInfo, LaidOutDeviceInfo, version5);
AT(IbiStruct, LaidOutIbiStruct, timestamp);
AT(PacketHandler, LaidOutPacketHandler, lastAccSequence);
AT(PacketHandler, LaidOutPacketHandler, bvpSum2);
AT(PacketHandler, LaidOutPacketHandler, bvpCount);
AT(PacketHandler, LaidOutPacketHandler, edaCount);
AT(PacketHandler, LaidOutPacketHandler, accCount);
AT(PacketHandler, LaidOutPacketHandler, addSampleToGsr);
AT(PacketHandler, LaidOutPacketHandler, addSampleToAcc);
AT(PacketHandler, LaidOutPacketHandler, addSampleToBattery);
AT(PacketHandler, LaidOutPacketHandler, addSampleToSt);
AT(PacketHandler, LaidOutPacketHandler, addSampleToTag);
AT(DeviceManager, LaidOutDeviceManager, gsrSampleCount);
AT(DeviceManager, LaidOutDeviceManager, mixFir);
AT(DeviceManager, LaidOutDeviceManager, baselineFir);
AT(DeviceManager, LaidOutDeviceManager, gsrTimestamp);
AT(DeviceManager, LaidOutDeviceManager, accTimestamp);
AT(DeviceManager, LaidOutDeviceManager, temperatureTimestamp);
AT(DeviceManager, LaidOutDeviceManager, beatIbiManager);
AT(DeviceManager, LaidOutDeviceManager, bvpHandler);
AT(DeviceManager, LaidOutDeviceManager, accManager);
AT(DeviceManager, LaidOutDeviceManager, runFolder);
AT(DeviceManager, LaidOutDeviceManager, ibiCallback);
AT(DeviceManager, LaidOutDeviceManager, hrCallback);
AT(IBICircularBuffer, LaidOutIBICircularBuffer, entries);
AT(IBICircularBuffer, LaidOutIBICircularBuffer, writeIndex);
AT(IBICircularBuffer, LaidOutIBICircularBuffer, windowStart);
AT(IBICircularBuffer, LaidOutIBICircularBuffer, flushIndex);
AT(IBICircularBuffer, LaidOutIBICircularBuffer, flaggedCount);
AT(IBICircularBuffer, LaidOutIBICircularBuffer, fileEnabled);
AT(IBICircularBuffer, LaidOutIBICircularBuffer, capacity);
AT(IBICircularBuffer, LaidOutIBICircularBuffer, fileMode);
AT(IBICircularBuffer, LaidOutIBICircularBuffer, primaryPath);

TAIL_AFTER(FirFilter, LaidOutFirFilter);
AT(FirFilter, LaidOutFirFilter, secondSamples);
AT(FirFilter, LaidOutFirFilter, taps);
AT(FirFilter, LaidOutFirFilter, stride);
AT(FirFilter, LaidOutFirFilter, length);
AT(FirFilter, LaidOutFirFilter, position);

TAIL_AFTER(MovingAverage, LaidOutMovingAverage);
AT(MovingAverage, LaidOutMovingAverage, count);
AT(MovingAverage, LaidOutMovingAverage, position);
AT(MovingAverage, LaidOutMovingAverage, isGrowing);
AT(MovingAverage, LaidOutMovingAverage, ring);
AT(MovingAverage, LaidOutMovingAverage, sum);

TAIL_AFTER(ButterFilter, LaidOutButterFilter);
AT(ButterFilter, LaidOutButterFilter, numerator);
AT(ButterFilter, LaidOutButterFilter, inputHistory);
AT(ButterFilter, LaidOutButterFilter, outputHistory);
AT(ButterFilter, LaidOutButterFilter, inputHistoryFloat);
AT(ButterFilter, LaidOutButterFilter, outputHistoryFloat);
AT(ButterFilter, LaidOutButterFilter, isBandPass);
AT(ButterFilter, LaidOutButterFilter, averageLength);
AT(ButterFilter, LaidOutButterFilter, averageRing);
AT(ButterFilter, LaidOutButterFilter, averageIndex);
AT(ButterFilter, LaidOutButterFilter, averageSum);

TAIL_AFTER(KalmanFilter, LaidOutKalmanFilter);
AT(KalmanFilter, LaidOutKalmanFilter, processNoise);
AT(KalmanFilter, LaidOutKalmanFilter, processNoiseMin);
AT(KalmanFilter, LaidOutKalmanFilter, processNoiseMax);
AT(KalmanFilter, LaidOutKalmanFilter, processNoiseStep);
AT(KalmanFilter, LaidOutKalmanFilter, covarianceScale);
AT(KalmanFilter, LaidOutKalmanFilter, signalWindow);
AT(KalmanFilter, LaidOutKalmanFilter, referenceWindow);
AT(KalmanFilter, LaidOutKalmanFilter, warmupCount);
AT(KalmanFilter, LaidOutKalmanFilter, weights);
AT(KalmanFilter, LaidOutKalmanFilter, gainVector);
AT(KalmanFilter, LaidOutKalmanFilter, covarianceNext);
AT(KalmanFilter, LaidOutKalmanFilter, covariance);
AT(KalmanFilter, LaidOutKalmanFilter, identity);
AT(KalmanFilter, LaidOutKalmanFilter, processNoiseMatrix);
AT(KalmanFilter, LaidOutKalmanFilter, motionScore);

TAIL_AFTER(StepCounter, LaidOutStepCounter);
AT(StepCounter, LaidOutStepCounter, previous2);
AT(StepCounter, LaidOutStepCounter, previous1);
AT(StepCounter, LaidOutStepCounter, lastMinimum);
AT(StepCounter, LaidOutStepCounter, streak);
AT(StepCounter, LaidOutStepCounter, inputHistory);
AT(StepCounter, LaidOutStepCounter, outputHistory);
AT(StepCounter, LaidOutStepCounter, lastPeakTime);
AT(StepCounter, LaidOutStepCounter, userData);
AT(StepCounter, LaidOutStepCounter, callback);

TAIL_AFTER(AccManager, LaidOutAccManager);
AT(AccManager, LaidOutAccManager, smoothedX);
AT(AccManager, LaidOutAccManager, smoothedY);
AT(AccManager, LaidOutAccManager, smoothedZ);
AT(AccManager, LaidOutAccManager, orientation);
AT(AccManager, LaidOutAccManager, stepUserData);
AT(AccManager, LaidOutAccManager, stepCallback);

TAIL_AFTER(METManager, LaidOutMETManager);
AT(METManager, LaidOutMETManager, folder);
AT(METManager, LaidOutMETManager, writeHeader);
AT(METManager, LaidOutMETManager, writeFile);
AT(METManager, LaidOutMETManager, hr);
AT(METManager, LaidOutMETManager, steps);
AT(METManager, LaidOutMETManager, temperature);
AT(METManager, LaidOutMETManager, gsr);
AT(METManager, LaidOutMETManager, acc);
AT(METManager, LaidOutMETManager, accDiff);
AT(METManager, LaidOutMETManager, changeCountX);
AT(METManager, LaidOutMETManager, changeCountY);
AT(METManager, LaidOutMETManager, changeCountZ);
AT(METManager, LaidOutMETManager, metUserData);
AT(METManager, LaidOutMETManager, metCallback);

TAIL_AFTER(RealTimeHR, LaidOutRealTimeHR);
AT(RealTimeHR, LaidOutRealTimeHR, peakLevel);
AT(RealTimeHR, LaidOutRealTimeHR, troughLevel);
AT(RealTimeHR, LaidOutRealTimeHR, candidateTime);
AT(RealTimeHR, LaidOutRealTimeHR, lastBeatTime);
AT(RealTimeHR, LaidOutRealTimeHR, bandPass);
AT(RealTimeHR, LaidOutRealTimeHR, previousSamples);
AT(RealTimeHR, LaidOutRealTimeHR, previousLevels);

TAIL_AFTER(HRManager, LaidOutHRManager);
AT(HRManager, LaidOutHRManager, bvpWindow);
AT(HRManager, LaidOutHRManager, accBuffer);
AT(HRManager, LaidOutHRManager, accWindow);
AT(HRManager, LaidOutHRManager, accFilteredBuffer);
AT(HRManager, LaidOutHRManager, bvpCount);
AT(HRManager, LaidOutHRManager, bvpTotal);
AT(HRManager, LaidOutHRManager, accCount);
AT(HRManager, LaidOutHRManager, estimateCount);
AT(HRManager, LaidOutHRManager, accNormCount);
AT(HRManager, LaidOutHRManager, accAutocorr);
AT(HRManager, LaidOutHRManager, cosineTable);
AT(HRManager, LaidOutHRManager, spectrum);
AT(HRManager, LaidOutHRManager, fftForward);
AT(HRManager, LaidOutHRManager, fftInverse);
AT(HRManager, LaidOutHRManager, frequencyAxis);
AT(HRManager, LaidOutHRManager, bvpPsd);
AT(HRManager, LaidOutHRManager, accPsd);
AT(HRManager, LaidOutHRManager, candidateScores);
AT(HRManager, LaidOutHRManager, bestScore);
AT(HRManager, LaidOutHRManager, previousHr);
AT(HRManager, LaidOutHRManager, lastAcc);
AT(HRManager, LaidOutHRManager, accFilterState);
AT(HRManager, LaidOutHRManager, ppgFilterState);
AT(HRManager, LaidOutHRManager, matchFilterState);
AT(HRManager, LaidOutHRManager, peakHistory);
AT(HRManager, LaidOutHRManager, beatIntervalPerSample);
AT(HRManager, LaidOutHRManager, lastBeatSample);
AT(HRManager, LaidOutHRManager, beatIntervals);
AT(HRManager, LaidOutHRManager, hrBpm);
AT(HRManager, LaidOutHRManager, beatIbiSeconds);
AT(HRManager, LaidOutHRManager, beatTimeSeconds);
AT(HRManager, LaidOutHRManager, samplesSinceBeat);
AT(HRManager, LaidOutHRManager, hrQuality);
AT(HRManager, LaidOutHRManager, normVariance);
AT(HRManager, LaidOutHRManager, normMean);

TAIL_AFTER(IBIManager, LaidOutIBIManager);
AT(IBIManager, LaidOutIBIManager, goodBuffer);
AT(IBIManager, LaidOutIBIManager, hrvEnabled);
AT(IBIManager, LaidOutIBIManager, consecutiveValid);
AT(IBIManager, LaidOutIBIManager, pending);
AT(IBIManager, LaidOutIBIManager, referenceFilter);
AT(IBIManager, LaidOutIBIManager, startTimestamp);
AT(IBIManager, LaidOutIBIManager, currentTime);
AT(IBIManager, LaidOutIBIManager, reference);
AT(IBIManager, LaidOutIBIManager, tolerance);
AT(IBIManager, LaidOutIBIManager, lastHrvTime);
AT(IBIManager, LaidOutIBIManager, userData);
AT(IBIManager, LaidOutIBIManager, onIbi);
AT(IBIManager, LaidOutIBIManager, onHrv);

TAIL_AFTER(CircularBufferFloat, LaidOutCircularBufferFloat);
AT(CircularBufferFloat, LaidOutCircularBufferFloat, doubleSamples);
AT(CircularBufferFloat, LaidOutCircularBufferFloat, isDouble);
AT(CircularBufferFloat, LaidOutCircularBufferFloat, keepCount);
AT(CircularBufferFloat, LaidOutCircularBufferFloat, writeIndex);
AT(CircularBufferFloat, LaidOutCircularBufferFloat, capacity);
AT(CircularBufferFloat, LaidOutCircularBufferFloat, mode);
AT(CircularBufferFloat, LaidOutCircularBufferFloat, name);

TAIL_AFTER(SignalHandler, LaidOutSignalHandler);
AT(SignalHandler, LaidOutSignalHandler, capacity);
AT(SignalHandler, LaidOutSignalHandler, buffer);
AT(SignalHandler, LaidOutSignalHandler, folder);
AT(SignalHandler, LaidOutSignalHandler, deviceInfo);
AT(SignalHandler, LaidOutSignalHandler, name);
AT(SignalHandler, LaidOutSignalHandler, recording);

TAIL_AFTER(PacketSaver, LaidOutPacketSaver);
AT(PacketSaver, LaidOutPacketSaver, deviceName);
AT(PacketSaver, LaidOutPacketSaver, runName);
AT(PacketSaver, LaidOutPacketSaver, path);
AT(PacketSaver, LaidOutPacketSaver, file);
AT(PacketSaver, LaidOutPacketSaver, blocks);
AT(PacketSaver, LaidOutPacketSaver, fill);
AT(PacketSaver, LaidOutPacketSaver, activeBlock);

/* Keeps the number of samples and the values of the latest one. It lives on the caller's stack and
   reaches the callback through the handler's userData. */
struct BvpSeen {
  int count;
  int first;
  int second;
};

static void onBvp(void *userData, int first, int second) {
  struct BvpSeen *seen = (struct BvpSeen *)userData;
  seen->count++;
  seen->first = first;
  seen->second = second;
}

/* A generation-4 BVP packet: first delta pair (d0, d1) = (1, -1), the rest
 * zero, sequence number 1; every sample is (sum of odd, sum of even) = (-1, 1). */
static int decodesABvpPacket(void) {
  static const uint8_t payload[TAVRIC_PACKET_PAYLOAD_SIZE] = {0x03, 0xFC, 0, 0, 0, 0, 0, 0, 0, 0,
                                                              0,    0,    0, 0, 0, 0, 0, 0, 0, 0x01};
  struct BvpSeen seen = {0, 0, 0};
  PacketHandler *handler = NULL;
  DeviceInfo info;
  memset(&info, 0, sizeof info);
  info.generation = 4;
  /* The new handler comes back through the pointer. It starts as NULL, so the test below catches a
     handler that was not made before any field of it is written. */
  PacketHandler_init(&handler);
  if (!handler) return 0;
  PacketHandler_setDeviceInfo(handler, &info);
  /* Both fields are assigned directly in the record, as native callers do, which is what makes
     their offsets matter. They must be set before the packet is handed over, because the samples
     are counted by the time handlePacket has returned. */
  handler->userData = &seen;
  handler->addSampleToBvp = onBvp;
  PacketHandler_handlePacket(handler, payload, 0);
  /* Released before the result is judged, so neither way out leaks the handler. The verdict needs
     only seen, which belongs to this function. */
  PacketHandler_dealloc(handler);
  /* One packet must give exactly 11 samples. onBvp overwrites its values on each call, so the pair
     compared here is that of the last sample, which depends on the deltas having been added up
     right through the packet. */
  if (seen.count != 11 || seen.first != -1 || seen.second != 1) {
    fprintf(stderr, "BVP packet gave %d samples, last (%d, %d)\n", seen.count, seen.first, seen.second);
    return 0;
  }
  return 1;
}

/* The handler is registered with a null userData, so its count is kept here. */
static int messages;
static void onMessage(void *userData, int level, const char *tag, const char *message) {
  (void)userData;
  /* Level, tag and finished text must all match. The expected text has no line end although the
     first call's format ends in one, so the library has to fill in the 7 and drop the trailing
     newline before it calls the handler. */
  if (level == TAVRIC_LOG_ERROR && strcmp(tag, "c client") == 0 && strcmp(message, "message 7") == 0) ++messages;
}

/* The version the client was compiled against is the library's, and a C
 * function can take the library's messages. */
static int versionAndLogSink(void) {
  /* The macro was fixed when this client was compiled, the function answers from the library it is
     linked with. They differ when headers and library come from different builds. */
  if (strcmp(tavric_version(), TAVRIC_VERSION_STRING) != 0) {
    fprintf(stderr, "library %s, headers %s\n", tavric_version(), TAVRIC_VERSION_STRING);
    return 0;
  }
  tavric_setLogHandler(onMessage, NULL);
  tavric_log(TAVRIC_LOG_ERROR, "c client", "message %d\n", 7);
  tavric_log(TAVRIC_LOG_DEBUG, "c client", "message %d", 7); /* below the default level */
  /* The handler is taken out before the verdict, so both ways out leave onMessage unregistered. */
  tavric_setLogHandler(NULL, NULL);
  if (messages != 1) {
    fprintf(stderr, "the log handler got %d messages\n", messages);
    return 0;
  }
  return 1;
}

/* A caller's own calibration state, allocated at exactly its laid-out size
 * (so ASan sees any write past it), through a whole generation-4 run and a
 * generation-3 one, with a matrix of the caller's built and released in
 * between. */
static int convertsInACallersOwnState(void) {
  /* Allocated through the client's own layout and handed over as the library's type. The size
     assertion makes the cast fit: were the library's record larger, its last fields would lie
     outside this block. */
  struct LaidOutConductanceState *mine = calloc(1, sizeof *mine);
  ConductanceState *state = (ConductanceState *)mine;
  DeviceInfo info;
  double *callers;
  double c;
  int i;
  if (!mine) return 0;
  memset(&info, 0, sizeof info);
  /* Read by the generation-3 run only; the generation-4 conversions are given NULL in place of a
     device record. */
  info.version2 = 3;
  /* A zeroed record is not yet a starting state: the row selector has to be given its default by
     the caller. The same is done again after the record is cleared for the second run. */
  mine->rowSelector = TAVRIC_CONDUCTANCE_DEFAULT_ROW_SELECTOR;
  /* The first conversion has nothing before it to compare with, so it must come out as practically
     zero. It also counts as the first of the three conversions expected below. */
  if (getConductanceCora(state, 2000, 1000, NULL) > 1e-6) {
    fprintf(stderr, "the first generation-4 sample is not the baseline\n");
    free(mine);
    return 0;
  }
  /* 3.6057 + the step below 955 V lower: conductance rises. */
  c = getConductanceCora(state, 2000, 955, NULL);
  /* The matrix belongs to the caller and is released with free. Doing so between two conversions
     with the same input shows that the library does not depend on this copy: the second conversion
     must give the very same value as the first. */
  callers = initializeCalibratedCalibrationMatrix(1000);
  free(callers);
  /* The || operators run from left to right, so the repeated conversion is done before sampleCount
     is read: baseline, c and the repeat make 3. Writing !(c > 1.0) instead of c <= 1.0 makes a NaN
     fail as well. */
  if (!(c > 1.0) || getConductanceCora(state, 2000, 955, NULL) != c || mine->sampleCount != 3) {
    fprintf(stderr, "generation 4 gave %g, then %g after %d conversions\n", c,
            getConductanceCora(state, 2000, 955, NULL), mine->sampleCount);
    free(mine);
    return 0;
  }
  /* Clears the record for the generation-3 run in the same memory, so that sampleCount starts from
     0 and the 40 passes below can be counted exactly. */
  memset(mine, 0, sizeof *mine);
  mine->rowSelector = TAVRIC_CONDUCTANCE_DEFAULT_ROW_SELECTOR;
  /* Inputs run from 1000 to 1039, and each result goes through getPositiveConductance with the
     same state. Two calls per pass take the state, yet sampleCount must end at 40, so only one of
     them may count. c keeps the last value alone. */
  for (i = 0; i < 40; ++i) c = getPositiveConductance(state, getConductanceBrio(state, 1000 + i, 32, &info));
  /* The negated comparison rejects NaN along with negative values. The row selector is checked
     too, because the conversions must leave the caller's setting as it was. */
  if (!(c >= 0.0) || mine->sampleCount != 40 || mine->rowSelector != TAVRIC_CONDUCTANCE_DEFAULT_ROW_SELECTOR) {
    fprintf(stderr, "generation 3 gave %g after %d conversions\n", c, mine->sampleCount);
    free(mine);
    return 0;
  }
  free(mine);
  return 1;
}

/* Shared by the two tests that use expect and not cleared between them. main stops when the first
   of them fails, so the second one starts from zero. */
static int failures;
/* Reports and counts but does not stop, so that one run lists every misplaced record. Conditions
   that follow a pointer must therefore test it for null themselves, earlier in the same && chain. */
static void expect(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "not where it is laid out: %s\n", what);
    ++failures;
  }
}

/* Records the library creates, read through the laid-out views only: each
 * value the library has just set must be where a caller looks for it. */
static int readsLibraryRecordsInPlace(void) {
  DeviceManager *dm = NULL;
  MovingAverage *average = NULL;
  StepCounter *counter = NULL;
  METManager *met = NULL;
  CircularBufferFloat *ring = NULL;
  SignalHandler *handler = NULL;
  PacketSaver *saver = NULL;
  DeviceInfo info;
  const struct LaidOutDeviceManager *d;
  const struct LaidOutFirFilter *fir;
  const struct LaidOutKalmanFilter *kalman;
  const struct LaidOutRealTimeHR *beats;
  const struct LaidOutIBIManager *ibis;
  const struct LaidOutHRManager *hr;
  const struct LaidOutAccManager *acc;
  memset(&info, 0, sizeof info);
  strcpy(info.deviceId, "5E6D03");
  info.generation = 4;
  info.version5 = 2;
  info.version6 = 318;

  DeviceManager_init(&dm, "/base");
  if (!dm) return 0;
  /* Comes before the views are taken, so that the pointers to the parts are read after both set-up
     calls. A part that was replaced on the way would otherwise be read at its old address. */
  DeviceManager_setDeviceData(dm, &info);
  d = (const struct LaidOutDeviceManager *)dm;
  fir = (const struct LaidOutFirFilter *)d->baselineFir;
  kalman = (const struct LaidOutKalmanFilter *)d->bvpKalman;
  beats = (const struct LaidOutRealTimeHR *)d->realTimeHr;
  ibis = (const struct LaidOutIBIManager *)d->beatIbiManager;
  hr = (const struct LaidOutHRManager *)d->hrManager;
  acc = (const struct LaidOutAccManager *)d->accManager;
  expect(strcmp(d->baseFolder, "/base") == 0, "DeviceManager.baseFolder");
  expect(strcmp(d->deviceInfo.deviceId, "5E6D03") == 0 && d->deviceInfo.version6 == 318, "DeviceManager.deviceInfo");
  expect(d->gsrSampleRate == 16.0f, "DeviceManager.gsrSampleRate");
  /* The f suffix matters: -0.42 has no exact binary form, so the float field would not equal the
     double constant. The selector is compared as well, to show that the embedded state ends where
     the layout says. */
  expect(d->gsrCalibration.deviceOffset == -0.42f && d->gsrCalibration.rowSelector == 3100,
         "DeviceManager.gsrCalibration");
  expect(d->smoothedTemperature == TAVRIC_DEVICE_NO_TEMPERATURE, "DeviceManager.smoothedTemperature");
  /* No handler or MET manager exists at this stage. The three pointers lie at the start of the
     handler run, at its end and just past hrManager and accManager, so a shift among them would
     probably bring a non-null neighbour into view. */
  expect(d->metManager == NULL && d->gsrHandler == NULL && d->hrQiHandler == NULL, "DeviceManager handlers");
  /* The coefficients are a stride apart with zeros between them: taps[1] is zero and taps[9] holds
     a value. The length fits this, 13 * 9 = 117. */
  expect(fir && fir->stride == 9 && fir->length == 117 && fir->taps[1] == 0.0f && fir->taps[9] == 0.013561377f,
         "FirFilter");
  /* With 9 weights the matrices are 9 by 9 and stored flat, so identity[10] is row 1, column 1 (1
     * 9 + 1), on the diagonal. Index 9 would be the zero beside it. */
  expect(kalman && kalman->weightCount == 9 && kalman->warmupCount == 9 && kalman->covarianceScale == 0.992f &&
             kalman->processNoiseMin == 5e-14 && kalman->processNoiseMatrix[0] == 5e-14 && kalman->identity[10] == 1.0f,
         "KalmanFilter");
  expect(beats && beats->bandPass && beats->bandPass->isBandPass != 0 && beats->bandPass->denominator[0] == 1.0,
         "RealTimeHR.bandPass, ButterFilter");
  /* A start time of -1.0 marks a buffer without intervals; pushesACallersInterval shows it
     replaced by the first interval's time. userData must lead back to the device manager that owns
     this part. */
  expect(ibis && ibis->rawBuffer && ibis->rawBuffer->capacity == 2048 && ibis->goodBuffer->startTime == -1.0 &&
             ibis->userData == (void *)dm && ibis->referenceFilter && ibis->reference > 70.0f,
         "IBIManager, IBICircularBuffer");
  /* These values lie far into the record: bvpCount comes after 193280 floats, at byte 773120.
     Entry 64 of the frequency axis is exactly 1, which an even spacing of 1/64 gives without
     rounding, so == is sound here. */
  expect(hr && hr->normVariance == 1.0f && hr->fftForward && hr->fftInverse && hr->frequencyAxis[64] == 1.0f &&
             hr->cosineTable[0][0] == 1.0f && hr->bvpCount == 0,
         "HRManager");
  /* Each counter's type is its index. lastMinimum starts at the largest finite float, so any
     ordinary sample is below it. The user data forms a chain: the counters point to the
     acceleration manager, and that one points to the device manager. */
  expect(acc && acc->counters[3] && acc->counters[3]->type == 3 && acc->counters[0]->lastMinimum == 3.4028235e38f &&
             acc->counters[2]->userData == (void *)acc && acc->stepUserData == (void *)dm,
         "AccManager, StepCounter");
  /* The views taken above point into this record and its parts, so none of them may be read after
     this call. */
  DeviceManager_dealloc(dm);

  /* The average starts full, not empty: four places holding 2.0 give a count of 4 and a sum of 8. */
  MovingAverage_init(&average, 0, 4, 2.0f);
  expect(average && ((const struct LaidOutMovingAverage *)average)->count == 4 &&
             ((const struct LaidOutMovingAverage *)average)->sum == 8.0f &&
             ((const struct LaidOutMovingAverage *)average)->ring[3] == 2.0f,
         "MovingAverage");
  MovingAverage_dealloc(average);

  StepCounter_init(&counter, 1);
  expect(counter && ((const struct LaidOutStepCounter *)counter)->type == 1 &&
             ((const struct LaidOutStepCounter *)counter)->lastPeakTime == 0.0,
         "StepCounter");
  StepCounter_dealloc(counter);

  /* The flush time starts at -1.0, a value outside the ordinary sample times, and the header is
     still to be written. */
  METManager_init(&met, "/met");
  expect(met && ((const struct LaidOutMETManager *)met)->lastFlushTime == -1.0 &&
             strcmp(((const struct LaidOutMETManager *)met)->folder, "/met") == 0 &&
             ((const struct LaidOutMETManager *)met)->writeHeader == 1,
         "METManager");
  /* The two add calls stand outside any && chain, so a record that was not made has to be kept
     from them here. */
  if (met) {
    METManager_addGsr(met, 2.5f, 100.0);
    METManager_addHr(met, 70.0f, 101.0);
    /* The GSR series lies behind the heart-rate, step and temperature series, so finding its count
       and value in place confirms their sizes too. On the heart-rate side the time is read, which
       lies behind the value and any padding after it. */
    expect(((const struct LaidOutMETManager *)met)->gsr.count == 1 &&
               ((const struct LaidOutMETManager *)met)->gsr.entries[0].value == 2.5f &&
               ((const struct LaidOutMETManager *)met)->hr.entries[0].time == 101.0,
           "METManager series");
  }
  METManager_dealloc(met);

  CircularBufferFloat_init(&ring, 8, 0, 0, "ring", 1);
  if (ring) CircularBufferFloat_pushDouble(ring, 4.5);
  /* This ring keeps doubles, so the float array must be absent and 4.5 must be in the first slot
     of the other one. A single push leaves writeIndex at 1. */
  expect(ring && ((const struct LaidOutCircularBufferFloat *)ring)->capacity == 8 &&
             ((const struct LaidOutCircularBufferFloat *)ring)->floatSamples == NULL &&
             ((const struct LaidOutCircularBufferFloat *)ring)->doubleSamples[0] == 4.5 &&
             ((const struct LaidOutCircularBufferFloat *)ring)->writeIndex == 1 &&
             strcmp(((const struct LaidOutCircularBufferFloat *)ring)->name, "ring") == 0,
         "CircularBufferFloat");
  CircularBufferFloat_dealloc(ring);

  SignalHandler_init(&handler, 10, &info, "/signals", 0);
  /* version5 is read from inside the handler's embedded device record, so this covers both where
     that record starts and the order within it. The ring behind the handler must have the same
     capacity of 10. */
  expect(handler && ((const struct LaidOutSignalHandler *)handler)->capacity == 10 &&
             strcmp(((const struct LaidOutSignalHandler *)handler)->folder, "/signals") == 0 &&
             ((const struct LaidOutSignalHandler *)handler)->deviceInfo.version5 == 2 &&
             ((const struct LaidOutSignalHandler *)handler)->buffer->capacity == 10 &&
             ((const struct LaidOutSignalHandler *)handler)->recording == 0,
         "SignalHandler");
  SignalHandler_dealloc(handler);

  /* A folder that is not there: no file, the texts and path still kept. */
  PacketSaver_init(&saver, "/no-such-folder-for-tavric", "dev", "run");
  /* The saver must exist even though its file could not be opened, and file is then null. The path
     is built as folder, slash, device, underscore, run and ".log", here from "dev" and "run". */
  expect(saver && ((const struct LaidOutPacketSaver *)saver)->file == NULL &&
             strcmp(((const struct LaidOutPacketSaver *)saver)->runName, "run") == 0 &&
             strcmp(((const struct LaidOutPacketSaver *)saver)->path, "/no-such-folder-for-tavric/dev_run.log") == 0 &&
             ((const struct LaidOutPacketSaver *)saver)->fill == 0,
         "PacketSaver");
  PacketSaver_dealloc(saver);
  return failures == 0;
}

/* An interval the caller makes in its own laid-out record, passed by value. */
static int pushesACallersInterval(void) {
  struct LaidOutIbiStruct mine = {1000.25, 0.8f, 0};
  IbiStruct s;
  IBICircularBuffer *buffer = NULL;
  const struct LaidOutIBICircularBuffer *view;
  /* The two records are different types of the same asserted size, so this copy fills s completely
     and reads nothing past mine. */
  memcpy(&s, &mine, sizeof s);
  IBICircularBuffer_init(&buffer, 4);
  if (!buffer) return 0;
  IBICircularBuffer_pushIBI(buffer, s);
  view = (const struct LaidOutIBICircularBuffer *)buffer;
  /* The first interval's timestamp becomes the buffer's start time. 1000.25 is exact in binary,
     and 0.8f is compared as the float it was stored as, so both can be tested with ==. */
  expect(view->writeIndex == 1 && view->startTime == 1000.25 &&
             ((const struct LaidOutIbiStruct *)view->entries)[0].timestamp == 1000.25 &&
             ((const struct LaidOutIbiStruct *)view->entries)[0].ibi == 0.8f,
         "IbiStruct pushed by value");
  IBICircularBuffer_dealloc(buffer);
  return failures == 0;
}

int main(void) {
  DeviceInfo info;
  memset(&info, 0, sizeof info);
  info.generation = 4;
  /* The assertions compare two declarations with each other; this compares the size with a plain
     number, 256 + 8 * 4 = 288, which also rules out padding common to both. */
  if (sizeof info != 256 + 8 * sizeof(int32_t)) {
    fprintf(stderr, "DeviceInfo has an unexpected size %zu\n", sizeof info);
    return 1;
  }
  /* The tests run in this order and the first failure ends the program with status 1, so the
     closing message appears only when all five have passed. */
  if (!decodesABvpPacket()) return 1;
  if (!versionAndLogSink()) return 1;
  if (!convertsInACallersOwnState()) return 1;
  if (!readsLibraryRecordsInPlace()) return 1;
  if (!pushesACallersInterval()) return 1;
  puts("c client ok");
  return 0;
}
