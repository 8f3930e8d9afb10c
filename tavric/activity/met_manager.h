/* MET estimator: one metabolic-equivalent value per interval of at least
 * 60 s from how often the raw acceleration changed sharply, optionally
 * appended with the interval's summary to "MET.csv". */
#ifndef TAVRIC_ACTIVITY_MET_MANAGER_H
#define TAVRIC_ACTIVITY_MET_MANAGER_H

#include <stdint.h>

#include "tavric/export.h"

TAVRIC_BEGIN_DECLS

#define MET_MANAGER_FOLDER_SIZE 256
#define MET_MANAGER_SHORT_SERIES 1200 /* heart rate, temperature */
#define MET_MANAGER_LONG_SERIES 14400 /* steps, EDA, acceleration, differences */

/* Interval result: userData as stored, number of step events, MET, mean skin
 * temperature (°C), interval end time (s since 1970, single precision) and
 * the interval length (always 60.0 s). */
typedef void (*METCallback)(void *userData, int steps, float met, float temperature, float time,
                            double period);

typedef struct METValueSample {
  float value;
  double time; /* seconds since 1970 */
} METValueSample;

typedef struct METStepSample {
  int type;     /* counter type of the step event */
  float cadence;/* peaks per minute */
  double time;  /* seconds since 1970 */
} METStepSample;

typedef struct METAccSample {
  int8_t x, y, z; /* raw signed counts */
} METAccSample;

typedef struct METAccDiffSample {
  int8_t x, y, z; /* 8-bit difference values, read as signed */
  double time;    /* seconds since 1970 */
} METAccDiffSample;

/* Once a series is full, further entries are dropped until the interval ends. */
typedef struct METShortSeries {
  METValueSample entries[MET_MANAGER_SHORT_SERIES];
  int count;
  int limit; /* entries are stored while count <= limit (0: the first only) */
} METShortSeries;

typedef struct METValueSeries {
  METValueSample entries[MET_MANAGER_LONG_SERIES];
  int count;
} METValueSeries;

typedef struct METStepSeries {
  METStepSample entries[MET_MANAGER_LONG_SERIES];
  int count;
} METStepSeries;

typedef struct METAccSeries {
  METAccSample entries[MET_MANAGER_LONG_SERIES];
  int count;
} METAccSeries;

typedef struct METAccDiffSeries {
  METAccDiffSample entries[MET_MANAGER_LONG_SERIES];
  int count;
} METAccDiffSeries;

typedef struct METManager {
  double lastFlushTime;                 /* interval start, s since 1970; −1.0 at creation */
  char folder[MET_MANAGER_FOLDER_SIZE]; /* folder of "MET.csv"; empty: file output refused */
  int writeHeader;                      /* 1 until the header line has been written */
  int writeFile;                        /* nonzero: append each interval to "MET.csv" */
  METShortSeries hr;                    /* beats per minute */
  METStepSeries steps;
  METShortSeries temperature;           /* °C */
  METValueSeries gsr;                   /* skin conductance */
  METAccSeries acc;
  METAccDiffSeries accDiff;
  int changeCountX, changeCountY, changeCountZ;
  void *metUserData;                    /* passed back to metCallback */
  METCallback metCallback;              /* null: no report */
} METManager;

/* Releases the manager in *slot, then stores a new one (null when memory is
 * short) for the given folder. A null folder, or one of 256 bytes or more,
 * is not stored: the folder stays empty and "MET.csv" is never opened. */
TAVRIC_API void METManager_init(METManager **slot, const char *folder);
/* Releases the manager; null is ignored. */
TAVRIC_API void METManager_dealloc(METManager *manager);
/* Step event of the current interval; cadence in peaks per minute. */
TAVRIC_API void METManager_addStep(METManager *manager, int type, float cadence, double time);
/* Heart rate in beats per minute; only the first of each interval is kept. */
TAVRIC_API void METManager_addHr(METManager *manager, float heartRate, double time);
/* Skin temperature in °C; only the first of each interval is kept. */
TAVRIC_API void METManager_addTemperature(METManager *manager, float temperature, double time);
/* Skin conductance sample. */
TAVRIC_API void METManager_addGsr(METManager *manager, float conductance, double time);
/* Raw acceleration sample, each axis taken as a signed 8-bit value. */
TAVRIC_API void METManager_addACC(METManager *manager, int x, int y, int z, double time);
/* Interval clock, driven by the EDA sample times (s since 1970): the first
 * call starts it, a call 60 s or more after the interval start ends it. */
TAVRIC_API void METManager_tic(METManager *manager, double time);
/* Ends the interval at time: reports it, appends to "MET.csv" when writeFile
 * is set, and empties every series. */
TAVRIC_API void METManager_flushMETAtTimestamp(METManager *manager, double time);
/* For the two newest samples of a series holding at least 4, whether each axis
 * changed by at least threshold: x in bits 0–7, y in 8–15, z in 16–23 (each 0
 * or 1); 0 otherwise or for a null series. */
TAVRIC_API int METManager_detectAccPeak(const METAccSeries *series, int threshold);

TAVRIC_END_DECLS

#endif
