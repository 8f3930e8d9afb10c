/* The offline skin conductance decomposition over a whole array (see
 * eda_analyzer.h for the method and the records it reports through). */
#ifndef TAVRIC_EDA_EDA_OFFLINE_H
#define TAVRIC_EDA_EDA_OFFLINE_H

#include <stdint.h>

#include "tavric/eda/eda_analyzer.h"
#include "tavric/export.h"

TAVRIC_BEGIN_DECLS

/* The offline variant over a whole array: valuesUs[i] at times[i] (s, increasing), or at
 * t0 + i / rate when times is null; rate is the nominal rate (1 .. 1000 Hz),
 * flags null or EDA_INPUT_* per sample, events null or eventCount times (s,
 * same clock). Calls sample once per input in time order; responses (in onset
 * order), minutes and events as the data settles them, as the live variant. Returns 0, or -1 for bad
 * arguments, -2 when memory is short. Allocates working arrays: 20 bytes per input sample for the whole call and
 * at most about 50 bytes per sample at the internal rate (at most 16 Hz),
 * freed on return (counted from the arrays: a day at 16 Hz about 95 MB at
 * the peak). */
TAVRIC_API int EdaOffline_process(const float *valuesUs, const uint32_t *flags, const double *times, int64_t count,
                                  double rate, double t0, const double *events, int32_t eventCount,
                                  const EdaSettings *settings, const EdaCallbacks *callbacks);

/* Where a decomposition's time constants came from. */
#define EDA_TAU_DEFAULT 0 /* a fit was asked for but too few isolated responses fitted: 0.75 and 2 s */
#define EDA_TAU_FITTED 1  /* fitted to the recording's own isolated responses */
#define EDA_TAU_GIVEN 2   /* as the settings gave them */

/* The model a decomposition used (filled by the library). */
typedef struct EdaModelUsed {
  float tau1S, tau2S;      /* s */
  int32_t source;          /* EDA_TAU_* */
  int32_t responsesFitted; /* isolated responses the time constants were read from; 0 unless fitted */
} EdaModelUsed;

/* EdaOffline_process that also stores the model it used in *model (null:
 * not stored; zero-filled when the call fails). */
TAVRIC_API int EdaOffline_processWithModel(const float *valuesUs, const uint32_t *flags, const double *times,
                                           int64_t count, double rate, double t0, const double *events,
                                           int32_t eventCount, const EdaSettings *settings,
                                           const EdaCallbacks *callbacks, EdaModelUsed *model);

TAVRIC_END_DECLS

#endif
