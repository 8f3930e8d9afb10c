/* The library's diagnostics: every message it has for a person (a file that
 * could not be written, a host mistake, a debugging trace) goes through
 * tavric_log, and from there to one handler for the process.
 *
 * The default handler writes a message to standard output, except one
 * tagged TAVRIC_LOG_SYSTEM_TAG (the host glue's own), which goes to the
 * system log (Android's log; standard error elsewhere). A caller that wants
 * them elsewhere (the JNI bridge: all to the system log; the decoder: to
 * standard error) sets its own handler, once, before it uses the library
 * from several threads. Messages below the level set (TAVRIC_LOG_INFO unless
 * changed) are dropped before they are formatted: debugging traces are off
 * by default. */
#ifndef TAVRIC_PLATFORM_LOG_H
#define TAVRIC_PLATFORM_LOG_H

#include "tavric/export.h"

TAVRIC_BEGIN_DECLS

typedef enum TavricLogLevel {
  TAVRIC_LOG_DEBUG = 0,   /* debugging traces: object addresses at init and release */
  TAVRIC_LOG_INFO = 1,    /* what happened and is not a fault (no spectral peak in a window) */
  TAVRIC_LOG_WARNING = 2, /* a caller's mistake the library worked around */
  TAVRIC_LOG_ERROR = 3    /* lost data: a file not written, a record cut */
} TavricLogLevel;

/* Tag of the host glue's messages, the Android log's tag. */
#define TAVRIC_LOG_SYSTEM_TAG "TAVR_C"

/* level: a TavricLogLevel; tag: the subsystem or function that speaks (never
 * null); message: one line without its newline. Both strings live only for
 * the call. Called on the thread that called into the library. */
typedef void (*TavricLogHandler)(void *userData, int level, const char *tag, const char *message);

/* Null restores the default handler. userData is handed to every call. */
TAVRIC_API void tavric_setLogHandler(TavricLogHandler handler, void *userData);
/* Messages below level are dropped (TAVRIC_LOG_DEBUG: all). Returns the
 * level it replaces. */
TAVRIC_API int tavric_setLogLevel(int level);
/* The default handler, for a handler of one's own to pass messages on to. */
TAVRIC_API void tavric_defaultLogHandler(void *userData, int level, const char *tag, const char *message);

/* Formats one message (printf format, cut at 1023 bytes) and hands it to the
 * handler; a trailing newline is removed. */
#if defined(__GNUC__) || defined(__clang__)
__attribute__((format(printf, 3, 4)))
#endif
TAVRIC_API void tavric_log(int level, const char *tag, const char *format, ...);

TAVRIC_END_DECLS

#endif
