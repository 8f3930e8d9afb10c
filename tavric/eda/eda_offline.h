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
 * at most about 60 bytes per sample at the internal rate (at most 16 Hz) of
 * the longest stretch decomposed, freed on return (counted from the arrays:
 * a day at 16 Hz about 110 MB at the peak). */
TAVRIC_API int EdaOffline_process(const float *valuesUs, const uint32_t *flags, const double *times, int64_t count,
                                  double rate, double t0, const double *events, int32_t eventCount,
                                  const EdaSettings *settings, const EdaCallbacks *callbacks);

TAVRIC_END_DECLS

#endif
