/* Adaptive motion-artefact canceller: a Kalman estimate of the weights that
 * predict the optical signal from recent reference samples; the prediction
 * error is the cleaned sample. Process noise rises during motion and falls
 * during calm; motionScore is 1 after strong motion and decays to 0. */
#ifndef TAVRIC_DSP_KALMAN_FILTER_H
#define TAVRIC_DSP_KALMAN_FILTER_H

#include "tavric/export.h"

TAVRIC_BEGIN_DECLS

/* n = weightCount; matrices are n x n, row-major. covariance and
 * covarianceNext may trade buffers at each evaluation: read the fields, not
 * a pointer kept from before. */
typedef struct KalmanFilter {
  int weightCount;
  double processNoise;      /* current process-noise variance q */
  double processNoiseMin;   /* lower bound of q; q starts here */
  double processNoiseMax;   /* 50000 x the minimum */
  double processNoiseStep;  /* change of q per sample */
  float covarianceScale;    /* 0.992 */
  float *signalWindow;      /* last n signal samples, oldest first */
  float *referenceWindow;   /* last n reference samples, oldest first */
  int warmupCount;          /* evaluations left before adapting; stops at 0 */
  float *weights;
  float *gainVector;
  float *covarianceNext;    /* work matrix */
  float *covariance;        /* P, zero at the start */
  float *identity;
  double *processNoiseMatrix; /* q on the diagonal */
  float motionScore;        /* in 0..1; nonzero shortly after motion */
  float *rowWork;           /* n floats of scratch for the covariance update */
} KalmanFilter;

/* Releases the filter in *slot and stores a new one with n weights, noise
 * from minimumNoise up to 50000 x minimumNoise in steps noise steps. n <= 0
 * or missing memory leaves an empty filter (weightCount 0). *slot is NULL
 * only if the record cannot be obtained. */
TAVRIC_API void KalmanFilter_init(KalmanFilter **slot, int steps, int n, double minimumNoise);
/* Adds a sample pair; returns the prediction minus the signal sample n/2
 * places into the window, or 0 during the first n calls and on an empty
 * filter. Allocates nothing. */
TAVRIC_API float KalmanFilter_evaluate(KalmanFilter *filter, float signal, float reference);
/* Only shifts the pair into the windows. */
TAVRIC_API void KalmanFilter_addInput(KalmanFilter *filter, float signal, float reference);
/* Releases every array and the record; NULL is ignored. */
TAVRIC_API void KalmanFilter_dealloc(KalmanFilter *filter);

TAVRIC_END_DECLS

#endif
