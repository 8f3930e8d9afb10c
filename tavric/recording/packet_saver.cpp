#include "tavric/recording/packet_saver.h"
#include "tavric/platform/log.h"
#include "tavric/platform/text.h"
#include "tavric/platform/whole_record_writer_internal.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "tavric/platform/record_layout_internal.h"

static_assert(std::is_standard_layout_v<PacketSaver>);
static_assert(TAVRIC_PACKET_SAVER_BLOCK_SIZE == 672);
static_assert(sizeof(PacketSaver::blocks[0]) == 672);

using tavric::platform::laid_out;
using tavric::platform::laid_out_at_least;

// Native callers read these fields in place, and some fill them: each stays
// where the record has always had it, on 64-bit targets and on 32-bit ARM
// (the second figure). New fields go after the last of them.
static_assert(offsetof(PacketSaver, folder) == 0);
static_assert(offsetof(PacketSaver, deviceName) == 256);
static_assert(offsetof(PacketSaver, runName) == 512);
static_assert(offsetof(PacketSaver, path) == 768);
static_assert(offsetof(PacketSaver, file) == 1024);
static_assert(laid_out(offsetof(PacketSaver, blocks), 1032, 1028));
static_assert(laid_out(offsetof(PacketSaver, fill), 2376, 2372));
static_assert(laid_out(offsetof(PacketSaver, activeBlock), 2380, 2376));
static_assert(laid_out_at_least(sizeof(PacketSaver), 2382, 2378));

namespace {

constexpr uint32_t kRecord = TAVRIC_PACKET_RECORD_SIZE;
constexpr uint32_t kBlock = TAVRIC_PACKET_SAVER_BLOCK_SIZE;
constexpr size_t kText = TAVRIC_PACKET_SAVER_TEXT_SIZE;

// A text that does not fit is left empty rather than cut, so no field ever
// names something the caller did not ask for.
bool copyText(char (&field)[kText], const char *text) {
  const size_t length = std::strlen(text);
  if (length >= kText) return false;
  std::memcpy(field, text, length + 1);
  return true;
}

void countLost(PacketSaver *saver, unsigned long records) {
  const unsigned long room = 0xFFFFFFFFul - saver->lostRecords;
  saver->lostRecords = records > room ? 0xFFFFFFFFu : static_cast<uint32_t>(saver->lostRecords + records);
}

// Writes to a log whose last name was removed succeed, and everything is gone
// at close: once that is seen the log is given up and what it held counted.
void giveUpIfRemoved(PacketSaver *saver, const char *caller) {
  struct stat info {};
  if (!saver->file || fstat(fileno(saver->file), &info) != 0 || info.st_nlink != 0) return;
  const unsigned long held = static_cast<unsigned long>(info.st_size) / kRecord;
  countLost(saver, held);
  std::fclose(saver->file);
  saver->file = nullptr;
  tavric_log(TAVRIC_LOG_ERROR, "PacketSaver",
             "[%s] The log %s was removed while the run wrote it: its %lu records are lost, and packets are not "
             "logged from here on",
             caller, saver->path, held);
}

// Write errors do not stop the run: the blocks keep alternating. A write
// that fails part-way is cut back to its last whole record, so the log stays
// a plain sequence of 21-byte records that every later block still lines up
// with; the records that did not fit are dropped, and the message says how
// many.
void writeAndFlush(PacketSaver *saver, const void *data, size_t length, const char *caller) {
  if (length == 0) return;
  if (!saver->file) {
    countLost(saver, (length + kRecord - 1) / kRecord);
    return;
  }
  tavric::platform::WholeRecordWriter log;
  log.attach(saver->file);
  const tavric::platform::RecordsWritten outcome = log.write(data, length, tavric::platform::RecordBounds::fixed(kRecord));
  if (outcome.error == 0) {
    giveUpIfRemoved(saver, caller);
    return;
  }
  if (outcome.cutError != 0) {
    tavric_log(TAVRIC_LOG_ERROR, "PacketSaver", "[%s] Unable to cut %s back to whole records - Error: %s", caller,
               saver->path, std::strerror(outcome.cutError));
  }
  const unsigned long records = (length + kRecord - 1) / kRecord;
  const unsigned long kept = static_cast<unsigned long>(outcome.records);
  countLost(saver, records - kept);
  tavric_log(TAVRIC_LOG_ERROR, "PacketSaver",
             "[%s] Unable to write to file %s - Error: %s; %lu of %lu records kept, the rest are lost", caller,
             saver->path, std::strerror(outcome.error), kept, records);
}

void writePendingAndClose(PacketSaver *saver, const char *caller) {
  writeAndFlush(saver, saver->blocks[saver->activeBlock & 1u], saver->fill, caller);
  giveUpIfRemoved(saver, caller);
  if (saver->file) {
    if (std::fclose(saver->file) != 0) {
      tavric_log(TAVRIC_LOG_ERROR, "PacketSaver", "[%s] Unable to close file %s - Error: %s", caller, saver->path,
                 std::strerror(errno));
    }
    saver->file = nullptr;
  }
  saver->fill = 0;
}

// The device name comes from the wristband's advertisement and the run name
// from the host: either could otherwise put the log outside its folder, or
// (with a newline) give it a name that lists as two.
bool namesOneFile(const char *text) {
  return std::strchr(text, '/') == nullptr && std::strchr(text, '\\') == nullptr &&
         std::strstr(text, "..") == nullptr && !tavric_hasControlCharacter(text, std::strlen(text));
}

// A refused name as a message can show it: control characters as \xNN, so
// that the message stays one line; cut at the buffer's end.
template <std::size_t N>
const char *shown(const char *text, char (&out)[N]) {
  std::size_t at = 0;
  for (const char *c = text; *c != '\0' && at + 5 < N; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    if (byte < 0x20 || byte == 0x7F) {
      at += static_cast<std::size_t>(std::snprintf(out + at, N - at, "\\x%02x", byte));
    } else {
      out[at++] = *c;
    }
  }
  out[at] = '\0';
  return out;
}

void openLog(PacketSaver *saver, const char *folder, const char *deviceName, const char *runName) {
  if (!folder || !deviceName || !runName) {
    tavric_log(TAVRIC_LOG_ERROR, "PacketSaver",
               "[PacketSaver_init] Missing folder, device name or run name; packets are not logged");
    return;
  }
  if (!namesOneFile(deviceName) || !namesOneFile(runName)) {
    char device[4 * kText], run[4 * kText];
    tavric_log(TAVRIC_LOG_ERROR, "PacketSaver",
               "[PacketSaver_init] Device name %s or run name %s holds a path separator, \"..\" or a control "
               "character; packets are not logged",
               shown(deviceName, device), shown(runName, run));
    return;
  }
  const bool folderFits = copyText(saver->folder, folder);
  const bool deviceFits = copyText(saver->deviceName, deviceName);
  const bool runFits = copyText(saver->runName, runName);
  const bool textsFit = folderFits && deviceFits && runFits;
  const int length = textsFit ? std::snprintf(saver->path, kText, "%s/%s_%s.log", folder, deviceName, runName) : -1;
  if (length < 0 || static_cast<size_t>(length) >= kText) {
    std::memset(saver->path, 0, kText);
    tavric_log(TAVRIC_LOG_ERROR, "PacketSaver",
               "[PacketSaver_init] Path %s/%s_%s.log does not fit in %zu bytes; packets are not logged", folder,
               deviceName, runName, kText);
    return;
  }
  // "ab": append, created when absent, bytes unchanged. Unbuffered: each
  // block is still one write, and a failed write shows at the call that made
  // it, while its size can still be measured and cut. A stream left buffered
  // still reports at the flush, only less precisely.
  tavric::platform::WholeRecordWriter log;
  if (!log.open(saver->path, "ab")) {
    tavric_log(TAVRIC_LOG_ERROR, "PacketSaver",
               "[PacketSaver_init] Unable to open file %s - Error: %s; packets are not logged", saver->path,
               std::strerror(log.openError()));
    return;
  }
  if (!log.unbuffered()) {
    tavric_log(TAVRIC_LOG_ERROR, "PacketSaver",
               "[PacketSaver_init] Unable to unbuffer file %s; a failed write may leave a partial record", saver->path);
  }
  // The record keeps the stream for the whole run; each block attaches to it.
  saver->file = log.release();
}

}  // namespace

extern "C" {

void PacketSaver_init(PacketSaver **slot, const char *folder, const char *deviceName, const char *runName) {
  if (!slot) return;
  PacketSaver_dealloc(*slot);
  *slot = static_cast<PacketSaver *>(std::calloc(1, sizeof(PacketSaver)));
  if (*slot) openLog(*slot, folder, deviceName, runName);
}

void PacketSaver_addPacket(PacketSaver *saver, const uint8_t *packet) {
  if (!saver || !packet) return;
  const uint32_t active = saver->activeBlock & 1u;
  std::memcpy(saver->blocks[active] + saver->fill, packet, kRecord);
  saver->fill += kRecord;
  if (saver->fill < kBlock) return;
  saver->fill = 0;
  saver->activeBlock = static_cast<uint16_t>(active ^ 1u);
  writeAndFlush(saver, saver->blocks[active], kBlock, "PacketSaver_addPacket");
}

void PacketSaver_flushAndCloseFile(PacketSaver *saver) {
  if (!saver) return;
  writePendingAndClose(saver, "PacketSaver_flushAndCloseFile");
}

void PacketSaver_flushPacket(PacketSaver *saver, const void *data, unsigned length) {
  if (!saver || !data) return;
  writeAndFlush(saver, data, length, "PacketSaver_flushPacket");
}

void PacketSaver_dealloc(PacketSaver *saver) {
  if (!saver) return;
  writePendingAndClose(saver, "PacketSaver_dealloc");
  std::free(saver);
}

}  // extern "C"
