/* Texts from outside that the library writes into files or file names. */
#ifndef TAVRIC_PLATFORM_TEXT_H
#define TAVRIC_PLATFORM_TEXT_H

#include <stddef.h>

#include "tavric/export.h"

TAVRIC_BEGIN_DECLS

/* Nonzero when the first `length` bytes of text (up to its terminator, if
 * earlier) hold a control character (0x01..0x1F or 0x7F): a newline or a
 * carriage return in a device ID or a run name would add lines to the INFO
 * file and the decoder's outputs, or make names no shell shows as they are.
 * Bytes from 0x80 on (UTF-8) are ordinary text. A null text holds none. */
TAVRIC_API int tavric_hasControlCharacter(const char *text, size_t length);

TAVRIC_END_DECLS

#endif
