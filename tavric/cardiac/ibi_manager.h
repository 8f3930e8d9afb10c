/* Inter-beat intervals: validity checks, beat time stamping, a raw and a
 * good ring buffer, the interval callback, IBI files and, when hrvEnabled is
 * set, a 5-minute HRV analysis of the good buffer. */
#ifndef TAVRIC_CARDIAC_IBI_MANAGER_H
#define TAVRIC_CARDIAC_IBI_MANAGER_H

#include "tavric/export.h"
#include "tavric/cardiac/ibi_circular_buffer.h"
#include "tavric/dsp/butter_filter.h"

TAVRIC_BEGIN_DECLS

enum { IBIMANAGER_CAPACITY = 2048, IBIMANAGER_HRV_SECONDS = 300 };

/* An accepted interval: validity, ibi (s), time (s). */
typedef void (*IBIManagerIbiCallback)(void *userData, int validity, float ibi, double time);
/* An HRV window: windowSeconds (300), count of intervals, 0, stress index,
 * LF and HF power (ms^2), mean heart rate (per minute), LF + HF, 0.0, window
 * start (s). */
typedef void (*IBIManagerHrvCallback)(void *userData, int windowSeconds, int count, int reserved,
                                      double stressIndex, double lf, double hf, float meanHr,
                                      double lfPlusHf, double reserved2, double windowStart);

typedef struct IBIManager {
  IBICircularBuffer *rawBuffer;   /* every interval */
  IBICircularBuffer *goodBuffer;  /* accepted intervals */
  int hrvEnabled;                 /* nonzero enables the HRV analysis */
  int consecutiveValid;
  IbiStruct pending[3];           /* first valid intervals after a rejection, held back */
  ButterFilter *referenceFilter;  /* low-pass of the tolerance-band check */
  double startTimestamp;          /* start of the run, s */
  double currentTime;             /* start plus the intervals added so far, s */
  float reference;                /* reference of the validity checks (about 80 at creation) */
  float tolerance;
  double lastHrvTime;             /* currentTime at the last HRV analysis */
  void *userData;                 /* first argument of both callbacks */
  IBIManagerIbiCallback onIbi;
  IBIManagerHrvCallback onHrv;
  int kind;                       /* as given to IBIManager_init; no effect */
} IBIManager;

/* Releases *handle, stores a new manager with two 2048-entry buffers and the
 * reference settled near 80. *handle is NULL when memory is not available. */
TAVRIC_API void IBIManager_init(IBIManager **handle, int kind);
/* NULL is ignored. */
TAVRIC_API void IBIManager_dealloc(IBIManager *manager);
/* Start of the run (s): start, last HRV time, current time and both buffers' startTime. */
TAVRIC_API void IBIManager_setStartingTimestamp(IBIManager *manager, double t);

/* Ratio check of ibi (s) against the reference: 0, 5 or 10; updates the reference. */
TAVRIC_API int IBIManager_IBIValidity(IBIManager *manager, float ibi);
/* Adds an interval (s); a nonzero validity replaces the ratio check's code.
 * Returns the code, or 20 for a valid interval not yet reported. */
TAVRIC_API int IBIManager_addRawIbiWithValidity(IBIManager *manager, int validity, float ibi);
/* Stores a beat-to-beat interval ibi (s) ending at time (s since the run
 * start) in the raw buffer; ignored unless ibi > 0. */
TAVRIC_API void IBIManager_addRawRR(IBIManager *manager, float time, float ibi);
/* Stores ibi at currentTime and reports it with code 2; ignored unless ibi > 0. */
TAVRIC_API void IBIManager_addRawIbiFromRR(IBIManager *manager, float ibi);
/* Older form of IBIManager_addRawIbiWithValidity without a caller code. */
TAVRIC_API void IBIManager_addRawIbi(IBIManager *manager, float ibi);

/* Tolerance-band check of s (rate band around the filtered reference): s.validity
 * if nonzero, else 1 (rejected), 2 (pending) or 0. */
TAVRIC_API int IBIManager_isIbiStructValid(IBIManager *manager, IbiStruct s);
/* Adds s through the tolerance-band check; returns the check's code (0 when accepted). */
TAVRIC_API int IBIManager_addRawIbiStruct(IBIManager *manager, IbiStruct s);
/* Tolerance-band check of a bare interval ibi (s) timed at currentTime: 0, 1 (rejected) or 2 (pending). */
TAVRIC_API int ORIGINAL_IBIManager_IBIValidity(IBIManager *manager, float ibi);

/* HRV analysis of window (intervals with validity <= 0); reports to onHrv
 * with windowStart passed through. */
TAVRIC_API void IBIManager_lombScargle(IBIManager *manager, IBICircularBuffer *window, double windowStart);
/* Flushes the raw buffer to its files. */
TAVRIC_API void IBIManager_flushToFile(IBIManager *manager);

TAVRIC_END_DECLS

#endif
