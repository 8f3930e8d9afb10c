#include "tavric/recording/packet_saver.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

static_assert(std::is_standard_layout_v<PacketSaver>);
static_assert(TAVRIC_PACKET_SAVER_BLOCK_SIZE == 672);
static_assert(sizeof(PacketSaver::blocks[0]) == 672);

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

// Write errors do not stop the run: the blocks keep alternating, and the
// message lets whoever reads standard output know the log has a hole.
void writeAndFlush(PacketSaver *saver, const void *data, size_t length, const char *caller) {
  if (!saver->file) return;
  const size_t written = length ? std::fwrite(data, 1, length, saver->file) : 0;
  if (written != length || std::fflush(saver->file) != 0) {
    std::printf("[%s] Unable to write to file %s - Error: %s\n", caller, saver->path, std::strerror(errno));
  }
}

void writePendingAndClose(PacketSaver *saver, const char *caller) {
  if (saver->file) {
    writeAndFlush(saver, saver->blocks[saver->activeBlock & 1u], saver->fill, caller);
    std::fclose(saver->file);
    saver->file = nullptr;
  }
  saver->fill = 0;
}

void openLog(PacketSaver *saver, const char *folder, const char *deviceName, const char *runName) {
  if (!folder || !deviceName || !runName) {
    std::printf("[PacketSaver_init] Missing folder, device name or run name; packets are not logged\n");
    return;
  }
  const bool folderFits = copyText(saver->folder, folder);
  const bool deviceFits = copyText(saver->deviceName, deviceName);
  const bool runFits = copyText(saver->runName, runName);
  const bool textsFit = folderFits && deviceFits && runFits;
  const int length = textsFit ? std::snprintf(saver->path, kText, "%s/%s_%s.log", folder, deviceName, runName) : -1;
  if (length < 0 || static_cast<size_t>(length) >= kText) {
    std::memset(saver->path, 0, kText);
    std::printf("[PacketSaver_init] Path %s/%s_%s.log does not fit in %zu bytes; packets are not logged\n", folder,
                deviceName, runName, kText);
    return;
  }
  // "ab": append, created when absent, bytes unchanged.
  saver->file = std::fopen(saver->path, "ab");
  if (!saver->file) {
    std::printf("[PacketSaver_init] Unable to open file %s - Error: %s; packets are not logged\n", saver->path,
                std::strerror(errno));
  }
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
