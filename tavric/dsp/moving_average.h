/* Moving average over a ring of length samples, growing from empty or fixed
 * and pre-filled with an initial value. */
#ifndef TAVRIC_DSP_MOVING_AVERAGE_H
#define TAVRIC_DSP_MOVING_AVERAGE_H

#include "tavric/export.h"

TAVRIC_BEGIN_DECLS

typedef struct MovingAverage {
  int length;     /* window length L */
  int count;      /* number of samples the sum is divided by */
  int position;   /* ring slot of the oldest sample */
  int isGrowing;  /* 1: grows from empty up to L; other values: fixed, pre-filled */
  float *ring;    /* the window, L floats */
  float sum;      /* running sum of the window */
} MovingAverage;

/* Releases the average in *slot and stores a new one. Fixed mode fills the
 * ring with initial. length <= 0 (or no memory for the ring) gives an empty
 * average whose filt returns 0. *slot is NULL if the record cannot be had. */
TAVRIC_API void MovingAverage_init(MovingAverage **slot, int isGrowing, int length, float initial);
/* Pushes x and returns the mean of the window. */
TAVRIC_API float MovingAverage_filt(MovingAverage *average, float x);
/* Releases the ring and the record; NULL is ignored. */
TAVRIC_API void MovingAverage_dealloc(MovingAverage *average);

TAVRIC_END_DECLS

#endif
