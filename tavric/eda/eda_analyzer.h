/* Skin conductance analytics: conditioning (artefact flags), the split into a
 * tonic level and a phasic part, skin conductance responses (SCRs), per-minute
 * summaries and the responses that follow events.
 *
 * The decomposition follows continuous decomposition analysis (Benedek &
 * Kaernbach 2010, J Neurosci Methods 190:80-91): conductance is the output of
 * a sudomotor driver through a Bateman impulse response, so deconvolving the
 * conductance gives a driver whose phasic part is a train of compact bursts,
 * one per response, even where the responses overlap in the conductance. The
 * tonic driver is read where the driver is quiet between bursts; the tonic
 * level is that driver through the same impulse response.
 *
 * Two variants share the conditioning and the response detector:
 * - live (EdaAnalyzer): causal, per sample, everything allocated by _init and
 *   nothing per sample, results through callbacks on the caller's thread; a
 *   response is scored against the driver's level on both sides of its
 *   burst, once the quiet driver after it is known;
 * - offline (EdaOffline_process): a whole array, smoothed without phase lag,
 *   flagged stretches bridged from both sides and the tonic driver
 *   interpolated between quiet stretches on either side.
 * No process-wide state; one record per stream. Rates 1 .. 1000 Hz (the band:
 * 4 or 16 Hz). */
#ifndef TAVRIC_EDA_EDA_ANALYZER_H
#define TAVRIC_EDA_EDA_ANALYZER_H

#include <stdint.h>

#include "tavric/export.h"

TAVRIC_BEGIN_DECLS

/* Input flags of a sample (EdaAnalyzer_add, EdaOffline_process). */
#define EDA_INPUT_FILLED 1u    /* made up for a lost packet */
#define EDA_INPUT_OFF_WRIST 2u /* the band reports no skin contact */
#define EDA_INPUT_AT_LIMIT 4u  /* the converter read at its limit (saturated) */

/* Quality bits of an output sample; 0 is a clean, decomposed sample. */
#define EDA_Q_FILLED 1u            /* the input was filled in for a loss */
#define EDA_Q_OFF_WRIST 2u         /* off the wrist */
#define EDA_Q_INVALID 4u           /* NaN, infinite, zero or negative */
#define EDA_Q_RANGE 8u             /* at the converter's limit or outside 0.05 .. 60 uS */
#define EDA_Q_STEP 16u             /* a step or spike faster than skin can change (band shift) */
#define EDA_Q_BRIDGED 32u          /* value bridged over the flagged stretch it belongs to */
#define EDA_Q_NO_DECOMPOSITION 64u /* stretch too long to bridge: tonic/phasic NaN */
#define EDA_Q_SETTLING 128u        /* the first seconds after a start or restart */
/* Live, EDA_Q_STEP also stays on a sample held back as a possible step that
 * the next sample showed to be the start of a response's rise. */

/* Response flags. */
#define EDA_SCR_ARTEFACT 1u /* overlaps a flagged stretch (or its 2-s guard) */

typedef struct EdaScr {
  double onset;        /* s: where the conductance starts to rise */
  double peak;         /* s: the response's own peak */
  float amplitudeUs;   /* uS: height of the response alone, above what it rides on */
  float riseS;         /* peak - onset */
  float halfRecoveryS; /* s from the peak to half the amplitude; NaN when a
                          later response starts before it (cut short) */
  uint32_t flags;      /* EDA_SCR_* */
} EdaScr;

/* One output sample, dated as its input: tonic and phasic in uS (NaN when
 * quality has EDA_Q_NO_DECOMPOSITION or the value was invalid). */
typedef void (*EdaSampleCallback)(void *userData, double time, float tonicUs, float phasicUs, uint32_t quality);
typedef void (*EdaScrCallback)(void *userData, const EdaScr *scr);
/* A minute [start, start + 60 s): mean tonic level over its decomposed
 * samples (NaN when none), clean responses whose onset falls in it and that
 * follow no event (non-specific), and the sum of their amplitudes. */
typedef void (*EdaMinuteCallback)(void *userData, double start, float sclUs, int32_t scrCount, float amplitudeSumUs);
/* An event (EdaAnalyzer_addEvent): the first clean response whose onset falls
 * 1 .. 4 s after it, or null for none. */
typedef void (*EdaEventCallback)(void *userData, double eventTime, const EdaScr *scr);

typedef struct EdaCallbacks {
  void *userData; /* first argument of every callback; every callback may be null */
  EdaSampleCallback sample;
  EdaScrCallback response;
  EdaMinuteCallback minute;
  EdaEventCallback event;
} EdaCallbacks;

/* Settings; EdaSettings_default fills the documented defaults. */
typedef struct EdaSettings {
  float minAmplitudeUs; /* smallest response reported; 0.01 uS (as Ledalab reports) */
  /* Bateman time constants, 0 < tau1 < tau2 < 100 s, kept as given; or both
   * 0 (the default): the offline variant fits them to the recording's own
   * isolated responses, and takes 0.75 and 2 s when too few are found, as
   * the live variant always does. */
  float tau1S, tau2S;
  float bridgeS; /* longest flagged stretch bridged; 8 s */
} EdaSettings;

TAVRIC_API void EdaSettings_default(EdaSettings *s);

/* Latency of the live variant (s): a sample's tonic and phasic leave with the
 * sample, the tonic as known this many seconds earlier; a response leaves
 * at most TAVRIC_EDA_MAX_SCR_DELAY_S after its onset. */
#define TAVRIC_EDA_SMOOTHING_DELAY_S 0.5
#define TAVRIC_EDA_MAX_SCR_DELAY_S 15.0

typedef struct EdaAnalyzer EdaAnalyzer; /* opaque */

/* Releases *p, then stores a new analyzer for samples at rate Hz (1 .. 1000),
 * or null when memory is short or an argument is out of range. settings null:
 * the defaults; callbacks copied, null: none. p must not be null. */
TAVRIC_API void EdaAnalyzer_init(EdaAnalyzer **p, double rate, const EdaSettings *settings,
                                 const EdaCallbacks *callbacks);
/* Null is ignored. Does not call EdaAnalyzer_finish. */
TAVRIC_API void EdaAnalyzer_dealloc(EdaAnalyzer *p);
/* One sample: conductance in uS, time in s (increasing), flags EDA_INPUT_*.
 * A gap in time up to the bridge length is bridged; a longer one restarts
 * the decomposition. A time not after the last is dropped. */
TAVRIC_API void EdaAnalyzer_add(EdaAnalyzer *p, float valueUs, double time, uint32_t flags);
/* An event (a tag press or a stimulus) at time s; keeps the last 64 not yet
 * resolved. */
TAVRIC_API void EdaAnalyzer_addEvent(EdaAnalyzer *p, double time);
/* End of the stream: reports the responses, events and minutes still held. */
TAVRIC_API void EdaAnalyzer_finish(EdaAnalyzer *p);
/* Starts afresh (a new run); rate, settings and callbacks stay. */
TAVRIC_API void EdaAnalyzer_reset(EdaAnalyzer *p);

TAVRIC_END_DECLS

#endif
