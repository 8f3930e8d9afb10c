/* One buffered writer per recorded signal. Samples go into a ring; each half
 * of the ring is appended to "<folder>/<name>" as soon as it is full, in the
 * record format chosen by the name, while `recording` is nonzero. The file is
 * opened ("ab") and closed for every flush. Messages go to standard output. */
#ifndef TAVRIC_RECORDING_SIGNAL_HANDLER_H
#define TAVRIC_RECORDING_SIGNAL_HANDLER_H

#include "tavric/export.h"
#include "tavric/packets/device_info.h"
#include "tavric/recording/circular_buffer_float.h"

TAVRIC_BEGIN_DECLS

#define TAVRIC_SIGNAL_FOLDER_SIZE 256
#define TAVRIC_SIGNAL_PATH_SIZE 256

/* Record formats by name (v as stored; 2-byte records most significant first):
 *   "AccX" "AccY" "AccZ" "RSSI" "HR_qi"       1 byte, low 8 bits of floor(v)
 *   "BVP_red" "BVP_green" "battery"
 *   "GSR_fast" "GSR_slow"                      2 bytes, low 16 bits of floor(v)
 *   "BVP"                                      4 bytes, IEEE-754 float, little-endian
 *   "GSR"  generation 3: round(100 v) if 100 v > 0 else 0; otherwise round(v);
 *          halves away from zero, low 16 bits, 2 bytes
 *   "temperature" "HR"                         2 bytes, low 16 bits of floor(100 v), float product
 *   "tag"                                      text "%.2f\n" of the double sample
 *   any other name                             nothing (the file is still created)
 * Non-finite samples give 0 in the integer records. */
typedef struct SignalHandler {
  int isDouble;                 /* nonzero: fed with SignalHandler_addSampleDouble */
  int capacity;                 /* ring size as requested; even and >= 2 in normal use */
  CircularBufferFloat *buffer;  /* owned ring */
  char folder[TAVRIC_SIGNAL_FOLDER_SIZE]; /* NUL-terminated; empty when the given folder did not fit */
  DeviceInfo deviceInfo;        /* copy taken at creation; only generation is read ("GSR") */
  const char *name;             /* not owned; file name and record format, set by the owner */
  int recording;                /* nonzero: flushes write; 0 at creation */
  int unwrittenFrom;            /* private: first slot of the half being filled that no flush has
                                   appended yet (SignalHandler_closeFile writes part of a half) */
} SignalHandler;

/* Frees the handler in *slot (ring, then record) without flushing, then stores
 * a new one: copies *info (zeros when NULL) and folder, creates a plain ring
 * of `capacity` slots, recording 0, name NULL. A folder of 256 bytes or more
 * is refused with a message: the handler keeps samples but never writes. */
TAVRIC_API void SignalHandler_init(SignalHandler **slot, int capacity, const DeviceInfo *info, const char *folder,
                                   int isDouble);
/* Frees the ring and the record; does not flush; NULL is ignored. */
TAVRIC_API void SignalHandler_dealloc(SignalHandler *handler);
/* Add one sample (float handler / double handler); flushes a half when it
 * fills. A sample of the other kind, or for a ring of capacity 0, is skipped. */
TAVRIC_API void SignalHandler_addSample(SignalHandler *handler, float value);
TAVRIC_API void SignalHandler_addSampleDouble(SignalHandler *handler, double value);
/* Appends the records of ring slots from..to (inclusive, each modulo the
 * capacity; nothing when from > to) to the file. Does nothing while recording
 * is 0. A failed open or write is reported; a failed write leaves the file cut
 * back to its last whole record. */
TAVRIC_API void SignalHandler_flushFileFrom(SignalHandler *handler, int from, int to);
/* Appends the samples of the half being filled that are not in the file yet
 * and marks them written, so closing in the middle of a run (or twice) never
 * writes a sample twice; a recording handler creates its file even when there
 * is nothing to add. Releases nothing. */
TAVRIC_API void SignalHandler_closeFile(SignalHandler *handler);

TAVRIC_END_DECLS

#endif
