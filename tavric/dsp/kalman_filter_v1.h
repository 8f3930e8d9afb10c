/* Earlier form of the Kalman canceller working on block means: regressor i
 * is the mean of the M reference samples ending (n-1-i)*M samples before
 * the newest, the target the mean of the last M signal samples. No warm-up,
 * no noise adaptation, no motion score. Its fields look like KalmanFilter's
 * but the record is its own ABI (callers read and size it), so the two are
 * kept apart. */
#ifndef TAVRIC_DSP_KALMAN_FILTER_V1_H
#define TAVRIC_DSP_KALMAN_FILTER_V1_H

#include "tavric/export.h"

TAVRIC_BEGIN_DECLS

typedef struct KalmanFilter_v1 {
  int weightCount;        /* n */
  int blockLength;        /* M */
  float processNoise;     /* diagonal of processNoiseMatrix */
  float *signalRing;      /* last M+1 signal samples */
  int signalPosition;     /* slot of the newest signal sample */
  float signalMean;       /* running mean of the last M signal samples */
  float *referenceRing;   /* last n*M+1 reference samples */
  int referencePosition;  /* slot of the newest reference sample */
  float *regressor;       /* n block means */
  float *weights;
  float *gainVector;
  float *covariance;      /* n x n, zero at the start */
  float *covarianceNext;
  float *identity;
  float *processNoiseMatrix;
  float *rowWork;         /* n floats of scratch */
} KalmanFilter_v1;

/* Releases the filter in *slot and stores a new one with n weights, block
 * length M and process noise on the diagonal. n <= 0, M <= 0 or missing
 * memory leaves an empty filter (weightCount 0). */
TAVRIC_API void KalmanFilter_v1_init(KalmanFilter_v1 **slot, int n, int M, float noise);
/* Pushes a sample pair and updates the block means. */
TAVRIC_API void KalmanFilter_v1_addSignal(KalmanFilter_v1 *filter, float signal, float reference);
/* Pushes the pair, adapts, returns prediction minus signal mean (0 if empty). */
TAVRIC_API float KalmanFilter_v1_evaluate(KalmanFilter_v1 *filter, float signal, float reference);
/* Releases every array and the record; NULL is ignored. */
TAVRIC_API void KalmanFilter_v1_dealloc(KalmanFilter_v1 *filter);

TAVRIC_END_DECLS

#endif
