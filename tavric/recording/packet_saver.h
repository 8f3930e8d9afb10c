/* The raw packet log of a streaming run: fixed 21-byte records appended to
 * "<folder>/<deviceName>_<runName>.log", gathered in two alternating blocks of
 * 32 records so the file is touched once per 32 packets. */
#ifndef TAVRIC_RECORDING_PACKET_SAVER_H
#define TAVRIC_RECORDING_PACKET_SAVER_H

#include <stdint.h>
#include <stdio.h>

#include "tavric/export.h"

TAVRIC_BEGIN_DECLS

#define TAVRIC_PACKET_SAVER_TEXT_SIZE 256
#define TAVRIC_PACKET_RECORD_SIZE 21
#define TAVRIC_PACKET_SAVER_RECORDS_PER_BLOCK 32
#define TAVRIC_PACKET_SAVER_BLOCK_SIZE (TAVRIC_PACKET_RECORD_SIZE * TAVRIC_PACKET_SAVER_RECORDS_PER_BLOCK)

typedef struct PacketSaver {
  char folder[TAVRIC_PACKET_SAVER_TEXT_SIZE];
  char deviceName[TAVRIC_PACKET_SAVER_TEXT_SIZE];
  char runName[TAVRIC_PACKET_SAVER_TEXT_SIZE];
  char path[TAVRIC_PACKET_SAVER_TEXT_SIZE]; /* empty when the path was refused */
  FILE *file; /* owned; null when the log could not be opened or is closed */
  uint8_t blocks[2][TAVRIC_PACKET_SAVER_BLOCK_SIZE];
  uint32_t fill;         /* bytes used in the active block, a multiple of 21 below 672 */
  uint16_t activeBlock;  /* 0 or 1 */
  uint32_t lostRecords;  /* records that did not reach the log or were lost with it (saturates) */
} PacketSaver;

/* Writes the pending records of the saver in *slot (if any), closes and
 * releases it, then stores a new saver whose log "<folder>/<deviceName>_<runName>.log"
 * is opened for appending (created when absent). Texts and path must fit in
 * 256 bytes with their NUL, and deviceName and runName must hold no '/', '\'
 * or ".." (the log stays inside folder); otherwise, or when the open fails,
 * the saver has no file, drops its records and says so once on standard
 * output. */
TAVRIC_API void PacketSaver_init(PacketSaver **slot, const char *folder, const char *deviceName, const char *runName);
/* packet: 21 readable bytes, copied as one record. Every 32nd record writes
 * a whole block (672 bytes) to the file and flushes it. A write that fails is
 * cut back to its last whole record; the records that did not fit are lost,
 * and standard output says how many of the block were kept. A log that was
 * removed while the run wrote it (its folder deleted, say) is found at the
 * next block or at close: that is said, the records it held are counted lost
 * and the saver stops logging. Every record lost is counted in lostRecords. */
TAVRIC_API void PacketSaver_addPacket(PacketSaver *saver, const uint8_t *packet);
/* Writes the records of the partly filled block, flushes and closes the file. */
TAVRIC_API void PacketSaver_flushAndCloseFile(PacketSaver *saver);
/* Writes length bytes from data straight to the file, outside the blocks, and flushes. */
TAVRIC_API void PacketSaver_flushPacket(PacketSaver *saver, const void *data, unsigned length);
/* Writes the pending records, closes the file if open and releases the saver; null is ignored. */
TAVRIC_API void PacketSaver_dealloc(PacketSaver *saver);

TAVRIC_END_DECLS

#endif
