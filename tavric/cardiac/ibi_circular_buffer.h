/* Ring buffer of inter-beat intervals with an analysis window, flagged-entry
 * totals and its IBI files. All indices advance modulo capacity; writing
 * overwrites in ring order and never moves windowStart or flushIndex. */
#ifndef TAVRIC_CARDIAC_IBI_CIRCULAR_BUFFER_H
#define TAVRIC_CARDIAC_IBI_CIRCULAR_BUFFER_H

#include "tavric/export.h"

TAVRIC_BEGIN_DECLS

/* Validity codes of an interval. */
enum {
  IBI_VALID = 0,
  IBI_OUT_OF_BAND = 1,   /* rejected by the tolerance-band check */
  IBI_FLAGGED = 2,       /* flagged by the caller (motion), or pending */
  IBI_IMPLAUSIBLE = 5,   /* 60/ibi above 200 or below 30 per minute */
  IBI_RATIO = 10,        /* ratio to the reference outside 0.7..1.3 */
  IBI_NOT_YET = 20       /* valid, fewer than 4 in a row so far (returned only) */
};

enum { IBI_PATH_SIZE = 256 };

typedef struct IbiStruct {
  double timestamp; /* s (seconds since 1970 unless stated otherwise) */
  float ibi;        /* s */
  int validity;     /* code above */
} IbiStruct;

typedef struct IBICircularBuffer {
  IbiStruct *entries;           /* capacity entries */
  int writeIndex;               /* next slot to write */
  int windowStart;              /* first entry of the analysis window */
  int flushIndex;               /* first entry not yet written to file */
  int flaggedCount;             /* window entries with validity > 0 */
  int fileEnabled;              /* 0: flushing does nothing */
  float flaggedSum;             /* sum of their intervals, s */
  int capacity;                 /* slots; 0 when the entries could not be obtained */
  int fileMode;                 /* 0: "%.6lf,%.6f" rows to both files; 1, 2: "%.3lf,%.3f" to primary */
  double startTime;             /* s; -1.0 at creation; file rows print time - startTime */
  char primaryPath[256];        /* empty: none */
  char secondaryPath[256];      /* empty: none */
  int headerWritten;            /* bit 0: primary header is in its file; bit 1: secondary's */
  /* What never reached a file, counted from creation (each saturates at INT_MAX): */
  int droppedRows;   /* rows overwritten in the ring while they still waited for a flush */
  int missedRows[2]; /* rows written to the other file only, because the primary's (0) or the
                        secondary's (1) file could not be opened */
  int reportState;   /* private: which of those the messages have told already */
  int droppedReported; /* private: droppedRows already told */
} IBICircularBuffer;

/* Releases *handle, stores a new buffer of capacity slots (capacity 0 when
 * capacity <= 0 or memory is short; such a buffer ignores pushes). *handle is
 * NULL when the record itself cannot be obtained. */
TAVRIC_API void IBICircularBuffer_init(IBICircularBuffer **handle, int capacity);
/* NULL is ignored. */
TAVRIC_API void IBICircularBuffer_dealloc(IBICircularBuffer *buffer);

/* Stores {s.timestamp, s.ibi, 0}; flushes when writeIndex becomes a multiple of 30.
 * While fileEnabled, a push that would overwrite a row still waiting for a
 * flush drops that oldest row (flushIndex moves past it) and counts it in
 * droppedRows, so the rows waiting never wrap into "nothing waiting". */
TAVRIC_API void IBICircularBuffer_pushIBI(IBICircularBuffer *buffer, IbiStruct s);
/* Stores {time, ibi, validity} as given; counts flagged entries; flushes likewise. */
TAVRIC_API void IBICircularBuffer_pushIBIWithValidity(IBICircularBuffer *buffer, int validity, float ibi, double time);
/* Moves windowStart past entries older than the newest entry minus seconds. */
TAVRIC_API void IBICircularBuffer_shrinkBufferToLastSeconds(IBICircularBuffer *buffer, float seconds);
/* Entries in the window. */
TAVRIC_API int IBICircularBuffer_actualDimension(IBICircularBuffer *buffer);
/* Copies interval and time of every window entry with validity <= 0; ibis and
 * times need room for IBICircularBuffer_actualDimension entries. Returns the count. */
TAVRIC_API int IBICircularBuffer_copyBufferForLombScargle(IBICircularBuffer *buffer, double *ibis, double *times);
/* Appends each file's header until it is there, then the rows from flushIndex
 * to writeIndex. Files that cannot be opened are skipped: the rows wait when
 * none opened (said once until a file opens again); rows that reach only the
 * other file are counted in missedRows and said at every such flush. A failed
 * write is cut back to the last whole row every file took, flushIndex moves
 * past those rows only, the rest wait for the next flush, and a message on
 * standard output says how many went out. Rows dropped from the ring since
 * the last message are said too. */
TAVRIC_API void IBICircularBuffer_flushToFile(IBICircularBuffer *buffer);

/* Composes a file path with a printf format into primaryPath (which 0) or
 * secondaryPath (which 1). Returns 1 when stored; a path that does not fit
 * 256 bytes is refused with a message and leaves that file switched off
 * (empty path), returning 0. */
TAVRIC_API int IBICircularBuffer_setFilePath(IBICircularBuffer *buffer, int which, const char *format, ...)
#if defined(__GNUC__) || defined(__clang__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

TAVRIC_END_DECLS

#endif
