/* Spectral heart-rate estimator: processed BVP (64 Hz) and raw acceleration
 * (32 Hz, entered twice) over a sliding 10 s window, one estimate per second,
 * with a quality code; and a beat detector on the raw green PPG value that
 * reports a 4-beat mean inter-beat interval. Everything lives in one record,
 * so the per-sample path allocates nothing. */
#ifndef TAVRIC_CARDIAC_HR_MANAGER_H
#define TAVRIC_CARDIAC_HR_MANAGER_H

#include "tavric/export.h"

TAVRIC_BEGIN_DECLS

struct kiss_fftr_state;

/* Layout-compatible with KISS FFT's float kiss_fft_cpx. */
typedef struct HRManagerComplex {
  float r;
  float i;
} HRManagerComplex;

enum {
  HRMANAGER_BUFFER_SIZE = 64000,   /* bvpBuffer, accBuffer, accFilteredBuffer */
  HRMANAGER_WINDOW = 640,          /* 10 s at 64 entries per second */
  HRMANAGER_STEP = 64,             /* entries dropped per estimate (1 s) */
  HRMANAGER_FFT_SIZE = 4096,
  HRMANAGER_TEMPLATES = 221,       /* cosine templates for bins 36..256 */
  HRMANAGER_INTERVAL_SLOTS = 1280, /* beatIntervalPerSample */
  /* Most entries either stream holds while the other is missing; the oldest
   * second is dropped beyond it (bounded by beatIntervalPerSample). */
  HRMANAGER_STREAM_LIMIT = 1280
};

/* Quality codes of hrQuality. */
enum {
  HRMANAGER_QUALITY_NO_PEAK = 0,      /* no significant peak: 1.33 Hz fallback */
  HRMANAGER_QUALITY_REST = 1,         /* beat intervals, or strongest peak at rest */
  HRMANAGER_QUALITY_MOTION = 2,       /* template matching, acceleration power > 0.4 */
  HRMANAGER_QUALITY_LIGHT_MOTION = 3  /* template matching, acceleration power <= 0.4 */
};

typedef struct HRManager {
  float bvpBuffer[64000];          /* processed BVP, oldest first */
  float bvpWindow[640];            /* analysis window (z-normalised in place) */
  float accBuffer[64000];          /* normalised acceleration magnitude, 2 entries per sample */
  float accWindow[640];
  float accFilteredBuffer[64000];  /* band-passed deadbanded magnitude, aligned with accBuffer */
  int bvpCount;                    /* entries in bvpBuffer and beatIntervalPerSample */
  int bvpTotal;                    /* BVP samples since creation, never shifted */
  int accCount;                    /* entries in accBuffer and accFilteredBuffer */
  int estimateCount;               /* estimates made so far */
  int accNormCount;                /* sample count of the recursive normalisation (+2 per sample) */
  float accAutocorr[640];          /* normalised autocorrelation, lags 0..639 */
  float cosineTable[221][640];     /* row r: cos(2*pi*frequencyAxis[36 + r]*j/64) */
  HRManagerComplex spectrum[4096]; /* FFT scratch; bins 0..2048 written by the transform */
  struct kiss_fftr_state *fftForward; /* 4096-point real plans */
  struct kiss_fftr_state *fftInverse;
  float frequencyAxis[4096];       /* bin k: k/64 Hz */
  float bvpPsd[4096];              /* one-sided power spectrum of bvpWindow */
  float accPsd[4096];              /* one-sided power spectrum of accWindow */
  float candidateScores[221];      /* template score per candidate (scratch) */
  float bestScore;                 /* best template score of the running estimate (scratch) */
  float previousHr;                /* last estimate, Hz (0 at creation) */
  float lastAcc[3];                /* per-axis hold values of the acceleration deadband */
  float accFilterState[5];         /* aACC/bACC state */
  float ppgFilterState[5];         /* aPPG/bPPG state */
  float matchFilterState[50];      /* aMATCH/bMATCH state */
  float peakHistory[4];            /* last four beat-filter outputs, oldest first */
  int beatIntervalPerSample[1280]; /* beat detector result per held BVP sample */
  int lastBeatSample;              /* bvpTotal at the last beat */
  int beatIntervals[3];            /* last three beat intervals in samples, oldest first */
  float hrBpm;                     /* last heart rate, whole beats per minute */
  float beatIbiSeconds;            /* beat result of the latest BVP sample, s (0: no beat) */
  float beatTimeSeconds;           /* index of the latest BVP sample / 64, s */
  int samplesSinceBeat;
  int hrQuality;                   /* quality code of the last estimate */
  float normVariance;              /* recursive normalisation state; 1.0 at creation */
  float normMean;
  /* Private to the estimator; callers must not rely on what follows. */
  float fftInput[4096];            /* zero-padded transform input */
  int bvpStalled;                  /* nonzero: BVP ran dry while acceleration kept coming */
  int accStalled;                  /* nonzero: acceleration ran dry while BVP kept coming */
  int bvpTotalAtAccLimit;          /* bvpTotal when acceleration last reached the stream limit */
  int accNormCountAtBvpLimit;      /* accNormCount when BVP last reached the stream limit */
} HRManager;

/* Prints "[HRManager_init] <handle>", releases *handle (printing its
 * dealloc trace), stores a new estimator. *handle is NULL when memory or the
 * FFT plans are not available. */
TAVRIC_API void HRManager_init(HRManager **handle);
/* Prints "[HRManager_dealloc] <manager>" (also for NULL) and releases it. */
TAVRIC_API void HRManager_dealloc(HRManager *manager);

/* The per-sample entry. isBvp 1: sample = {processed BVP, raw green PPG}.
 * Otherwise: sample = {x, y, z} acceleration in raw counts, which may be
 * overwritten by the deadband. *qualityOut (may be NULL) is 0, or hrQuality
 * when an estimate was made. Returns bit 0: new hrBpm > 0, bit 1: beat found
 * on this sample (beatIbiSeconds, beatTimeSeconds); acceleration returns 0. */
TAVRIC_API int HRManager_averageHrFromBvpAcc(HRManager *manager, float *sample, int isBvp, int *qualityOut);

/* One beat-detector step on a raw green value: the 4-beat mean interval in
 * samples at 64 Hz when a beat is found, else 0. */
TAVRIC_API int HRManager_findPPGpeak(HRManager *manager, float ppg);

/* One estimate (Hz) from bvpWindow, accWindow, accFilteredBuffer[0..639] and
 * beatIntervalPerSample[0..639]; sets previousHr and hrQuality. */
TAVRIC_API float HRManager_estimateHR(HRManager *manager);

/* Step operations of HRManager_estimateHR, exported on their own. */
/* out[0] = mean, out[1] = population standard deviation of x[0..n-1]. */
TAVRIC_API void HRManager_stat(const float *x, int n, float *out);
/* One-sided power spectrum of bvpWindow into bvpPsd (leaves |X|^2 in spectrum). */
TAVRIC_API void HRManager_powerFFT(HRManager *manager);
/* The same for accWindow into accPsd. */
TAVRIC_API void HRManager_powerFFT_ACM(HRManager *manager);
/* Candidate heart-rate frequencies (Hz, strongest first) into peaks (room
 * for 90), BVP spectrum power into *bvpPower; returns their number. */
TAVRIC_API int HRManager_peakFFT(HRManager *manager, float *peaks, float *bvpPower);
/* Power of the acceleration spectrum (integral of accPsd squared). */
TAVRIC_API float HRManager_periodACM(HRManager *manager);
/* Autocorrelation of the acceleration window from spectrum into
 * accAutocorr, divided by its maximum. */
TAVRIC_API void HRManager_xcorr(HRManager *manager);

TAVRIC_END_DECLS

#endif
