/*
 * Writes a simulated recording to disk as a raw log by driving the library's packet saver. The
 * path's form is checked first, then the folder is made and an old file removed, and the saver
 * opens last, so a badly named path changes nothing on disk. Each failure sets *error and returns
 * false; on success *error is left alone.
 */
#include "tools/simulator/raw_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "tavric/bridge/streaming_run_internal.h"
#include "tavric/recording/packet_saver.h"

namespace tavric::sim {

bool writeRawLog(const Recording &r, const std::string &path, std::string *error) {
  const size_t slash = path.find_last_of('/');
  // A file directly under the root, "/A_b.log", has its slash at 0 and keeps "/" as folder instead
  // of an empty string.
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t underscore = name.find('_');
  // The size test comes before the subtractions, which would wrap on shorter names. "A_.log" is
  // refused for its empty run name: 1 + 1 >= 6 - 4.
  if (underscore == std::string::npos || underscore == 0 || name.size() <= 4 ||
      name.compare(name.size() - 4, 4, ".log") != 0 || underscore + 1 >= name.size() - 4) {
    *error = "raw log '" + path + "' must be named <deviceId>_<runName>.log, as the library names a run's log";
    return false;
  }
  std::error_code made;
  std::filesystem::create_directories(folder, made);
  if (made) {
    *error = "unable to create " + folder + ": " + made.message();
    return false;
  }
  // The library appends a run to an existing log; a simulated log starts anew.
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
    *error = "unable to replace " + path + ": " + std::strerror(errno);
    return false;
  }
  const std::string device = name.substr(0, underscore);
  const std::string run = name.substr(underscore + 1, name.size() - 4 - underscore - 1);
  PacketSaver *saver = nullptr;
  PacketSaver_init(&saver, folder.c_str(), device.c_str(), run.c_str());
  if (saver == nullptr || saver->file == nullptr) {
    PacketSaver_dealloc(saver);
    *error = "unable to open the raw log " + path;
    return false;
  }
  uint8_t header[TAVRIC_PACKET_RECORD_SIZE];
  tavric::bridge::buildRunHeader(r.deviceInfo, header);
  PacketSaver_addPacket(saver, header);
  // As the live bridge logs a host array: from its second byte for a tag,
  // else from its prefix byte.
  for (const Packet &p : r.packets) {
    PacketSaver_addPacket(saver, p.bytes.data() + (p.characteristic == kTag ? 1 : 0));
  }
  PacketSaver_flushAndCloseFile(saver);
  // Read between the close, which writes out what is still pending, and the dealloc that ends the
  // saver's life.
  const uint32_t lost = saver->lostRecords;
  PacketSaver_dealloc(saver);
  if (lost > 0) {
    *error = std::to_string(lost) + " records did not reach the raw log " + path;
    return false;
  }
  return true;
}

}  // namespace tavric::sim
