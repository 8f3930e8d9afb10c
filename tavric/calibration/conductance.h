/* EDA calibration: skin conductance from the wristband's pair of raw EDA
 * readings (the fast reading, an ADC count of the measured voltage, and the
 * slow reading, the front-end setting that selects an offset voltage). */
#ifndef TAVRIC_CALIBRATION_CONDUCTANCE_H
#define TAVRIC_CALIBRATION_CONDUCTANCE_H

#include <stdint.h>

#include "tavric/export.h"
#include "tavric/packets/device_info.h"

TAVRIC_BEGIN_DECLS

/* rowSelector of a new state; every other field of a new state is 0. */
#define TAVRIC_CONDUCTANCE_DEFAULT_ROW_SELECTOR 3100

/* Non-zero entries of a generation-4 characterization matrix: one every 9
 * slow readings below the run's initial reading (456 for 4097). */
#define TAVRIC_CONDUCTANCE_LADDER_SIZE 456

/* Calibration state of one device: zero-filled with rowSelector set to
 * TAVRIC_CONDUCTANCE_DEFAULT_ROW_SELECTOR at the start of a run. Native
 * callers allocate it themselves, so it stays these six fields (24 bytes). */
typedef struct ConductanceState {
  float deviceOffset;   /* conductance added on the generation-3 path (per-device) */
  float adaptiveOffset; /* re-based by getPositiveConductance when a value goes negative */
  int32_t sampleCount;  /* conversions since creation; saturates at INT32_MAX */
  int32_t cachedRow;    /* offset-matrix row (1440..3504) cached for cachedSlow; 0 = none yet */
  int32_t cachedSlow;   /* slow reading the cached row was computed for */
  int32_t rowSelector;  /* offset-matrix row selector, clamped to 1440..3504 when used */
} ConductanceState;

/* A generation-4 run's own calibration, set by its first conversion through
 * getConductanceCoraForRun: baseline is that sample's offset-corrected
 * voltage (V) and ladder[m] the offset voltage of slow reading
 * ladderTop - 9 m for m < ladderEntries (every other reading has offset 0).
 * Zero-filled means "none built yet". The device manager keeps one per run,
 * so that two runs alive at once, or a caller's matrix, never change a run. */
typedef struct CoraRunCalibration {
  float baseline;
  int32_t ladderTop;
  int32_t ladderEntries;
  double ladder[TAVRIC_CONDUCTANCE_LADDER_SIZE];
} CoraRunCalibration;

/* Cora characterization matrix (code names: tavric/packets/device_info.h):
 * 4098 offset voltages (V) indexed by the slow reading 0..4097, or null
 * before the first build: the matrix of the last build, by getConductanceCora,
 * getConductanceCoraForRun or initializeCalibratedCalibrationMatrix. No
 * conversion reads through it (they read the library's own copy of the same
 * values), so a caller may release or replace what it points at. A matrix
 * that a converter built belongs to the library and stays valid until a
 * converter builds the next one; one returned by
 * initializeCalibratedCalibrationMatrix belongs to its caller (release it
 * with free) even while this pointer still points at it. */
TAVRIC_API extern double *characterizationMatrix_voltage_Cora;

/* Brio conductance (code names: tavric/packets/device_info.h) before offsets
 * and clamping. state: the device's calibration state, updated (row cache,
 * sampleCount); fast: fast reading (ADC count); slow: slow reading; info:
 * version2 selects the calibration set (3, 4, anything else), null means
 * "anything else". Slow readings outside a set's table (0..2048 for revisions
 * 3 and 4, 1700..2051 for the rest) are taken as the nearest covered reading.
 * A null state gives 0. */
TAVRIC_API double getConductanceBrio(ConductanceState *state, int fast, uint16_t slow,
                                     const DeviceInfo *info);

/* Adds the state's adaptive and device offsets to a getConductanceBrio result
 * and returns it, or 0 if that is negative (from the 17th conversion on it then
 * re-bases adaptiveOffset so that the next sample starts from deviceOffset).
 * NaN passes through. A null state gives 0. */
TAVRIC_API double getPositiveConductance(ConductanceState *state, double conductance);

/* Cora conductance (code names: tavric/packets/device_info.h), never negative
 * (NaN passes through), with the process-wide calibration: the first
 * conversion of a run (sampleCount <= 0) builds a new characterization matrix
 * from this slow reading and takes this sample as the baseline voltage, so it
 * gives 0; later conversions use the last matrix built (by any run or by
 * initializeCalibratedCalibrationMatrix) and the last baseline. Slow readings
 * above 4097 are taken as 4097. info is not read. A null state gives 0. */
TAVRIC_API double getConductanceCora(ConductanceState *state, int fast, uint16_t slow,
                                     const DeviceInfo *info);

/* The same conversion with the run's own calibration in *run: the first
 * conversion (sampleCount <= 0) builds it there (and, as getConductanceCora
 * does, publishes the matrix and the baseline process-wide); later ones read
 * only *state and *run. A null run gives getConductanceCora; a null state 0. */
TAVRIC_API double getConductanceCoraForRun(ConductanceState *state, CoraRunCalibration *run, int fast, uint16_t slow);

/* Builds a characterization matrix for the initial slow reading slow (above
 * 4097 taken as 4097), points characterizationMatrix_voltage_Cora at it and
 * returns it: 4098 doubles owned by the caller (release with free), or null if
 * it cannot be allocated (the pointer is then null too). */
TAVRIC_API double *initializeCalibratedCalibrationMatrix(uint16_t slow);

TAVRIC_END_DECLS

#endif
