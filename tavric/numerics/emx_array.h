/* Dynamic N-dimensional numeric arrays exchanged with the numerical routines
 * (detrendC, lombC, trapzC, polyFilter, locallyWeightedRegression).
 * Elements are stored with the first dimension varying fastest: element
 * (i, j) of a two-dimensional array is values[i + rows * j]. The record and
 * its shape always belong to the array; values belong to it only when
 * ownsValues is true. */
#ifndef TAVRIC_NUMERICS_EMX_ARRAY_H
#define TAVRIC_NUMERICS_EMX_ARRAY_H

#include <stdbool.h>
#include <stdint.h>

#include "tavric/export.h"

TAVRIC_BEGIN_DECLS

typedef struct emxArray_real_T {
  double *values;     /* element storage, allocated slots */
  int32_t *shape;     /* dimCount dimension lengths */
  int32_t allocated;  /* element slots available in values */
  int32_t dimCount;   /* number of dimensions */
  bool ownsValues;    /* true: freed with the array or when it grows */
} emxArray_real_T;

typedef struct emxArray_real32_T {
  float *values;
  int32_t *shape;
  int32_t allocated;
  int32_t dimCount;
  bool ownsValues;
} emxArray_real32_T;

typedef struct emxArray_int32_T {
  int32_t *values;
  int32_t *shape;
  int32_t allocated;
  int32_t dimCount;
  bool ownsValues;
} emxArray_int32_T;

/* New zero-filled owned storage of rows x cols elements. A negative dimension
 * counts as 0; when the element count does not fit in int32 or memory runs
 * out, every dimension is 0 and nothing is allocated. Null only when the
 * record itself cannot be allocated. Release with emxDestroyArray_*. */
TAVRIC_API emxArray_real_T *emxCreate_real_T(int rows, int cols);
TAVRIC_API emxArray_real32_T *emxCreate_real32_T(int rows, int cols);
TAVRIC_API emxArray_int32_T *emxCreate_int32_T(int rows, int cols);

/* As above with n dimensions copied from size[0..n-1] (size may be null only
 * when n <= 0). n <= 0 gives a dimensionless array of one zero element. */
TAVRIC_API emxArray_real_T *emxCreateND_real_T(int n, const int *size);
TAVRIC_API emxArray_real32_T *emxCreateND_real32_T(int n, const int *size);
TAVRIC_API emxArray_int32_T *emxCreateND_int32_T(int n, const int *size);

/* An array over the caller's data (not owned, not copied), rows x cols
 * elements; data must hold that many. A negative dimension counts as 0. */
TAVRIC_API emxArray_real_T *emxCreateWrapper_real_T(double *data, int rows, int cols);
TAVRIC_API emxArray_real32_T *emxCreateWrapper_real32_T(float *data, int rows, int cols);
TAVRIC_API emxArray_int32_T *emxCreateWrapper_int32_T(int32_t *data, int rows, int cols);

/* As above with n dimensions copied from size[0..n-1]. */
TAVRIC_API emxArray_real_T *emxCreateWrapperND_real_T(double *data, int n, const int *size);
TAVRIC_API emxArray_real32_T *emxCreateWrapperND_real32_T(float *data, int n, const int *size);
TAVRIC_API emxArray_int32_T *emxCreateWrapperND_int32_T(int32_t *data, int n, const int *size);

/* Null-safe: frees values only when owned, then shape, then the record. */
TAVRIC_API void emxDestroyArray_real_T(emxArray_real_T *array);
TAVRIC_API void emxDestroyArray_real32_T(emxArray_real32_T *array);
TAVRIC_API void emxDestroyArray_int32_T(emxArray_int32_T *array);

TAVRIC_END_DECLS

#endif
