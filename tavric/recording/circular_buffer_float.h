/* A fixed ring of samples, single or double precision, as a plain ring or a
 * sliding window. Signal handlers own one each; other owners may use the
 * sliding window. A ring whose array could not be obtained has capacity 0 and
 * ignores pushes; reads from it return 0. */
#ifndef TAVRIC_RECORDING_CIRCULAR_BUFFER_FLOAT_H
#define TAVRIC_RECORDING_CIRCULAR_BUFFER_FLOAT_H

#include "tavric/export.h"

TAVRIC_BEGIN_DECLS

#define TAVRIC_RING_NAME_SIZE 260

typedef struct CircularBufferFloat {
  float *floatSamples;   /* owned; the ring when isDouble != 1, else NULL */
  double *doubleSamples; /* owned; the ring when isDouble == 1, else NULL */
  int isDouble;          /* 1: doubles; any other value: floats */
  int keepCount;         /* sliding window: newest samples kept when full, 0 <= keepCount < capacity */
  int writeIndex;        /* slot of the next sample, 0 <= writeIndex < capacity */
  int capacity;          /* slots; 0 when the array was not obtained or the size was not positive */
  int mode;              /* 1: sliding window; any other value: plain ring */
  char name[TAVRIC_RING_NAME_SIZE]; /* label, NUL-terminated; longer names are cut to 259 bytes */
} CircularBufferFloat;

/* Frees the ring in *slot, then stores a new zero-filled ring there with
 * `capacity` zero-filled slots (8 bytes each when isDouble is 1, else 4).
 * name may be NULL (empty label). *slot is NULL only when the record itself
 * could not be allocated. */
TAVRIC_API void CircularBufferFloat_init(CircularBufferFloat **slot, int capacity, int mode, int keepCount,
                                         const char *name, int isDouble);
/* Frees both arrays and the record; NULL is ignored. */
TAVRIC_API void CircularBufferFloat_dealloc(CircularBufferFloat *ring);
/* Store one sample in the array of the operation's kind and advance;
 * ignored when that array is missing (wrong kind, capacity 0) or ring is NULL. */
TAVRIC_API void CircularBufferFloat_pushFloat(CircularBufferFloat *ring, float value);
TAVRIC_API void CircularBufferFloat_pushDouble(CircularBufferFloat *ring, double value);
/* The sample in slot `index` modulo capacity (any int, negative too);
 * 0 when the array of that kind is missing. */
TAVRIC_API float CircularBufferFloat_valueAtIndex(const CircularBufferFloat *ring, int index);
TAVRIC_API double CircularBufferFloat_valueAtIndexDouble(const CircularBufferFloat *ring, int index);

TAVRIC_END_DECLS

#endif
