// The raw packet log a streaming run leaves, written straight from a
// simulated recording: the run header record, then each packet's record in
// arrival order, through the library's own packet saver, so a test log
// needs no JVM.
#ifndef TAVRIC_TOOLS_SIMULATOR_RAW_LOG_H
#define TAVRIC_TOOLS_SIMULATOR_RAW_LOG_H

#include <string>

#include "tools/simulator/simulator.h"

namespace tavric::sim {

// path: "<folder>/<deviceId>_<runName>.log", the name the library gives a
// log (the decoder reads the device from it); its folder is made when
// missing, and an existing file is replaced.
// False with *error set when the name does not have that form or a record
// did not reach the file.
bool writeRawLog(const Recording &recording, const std::string &path, std::string *error);

}  // namespace tavric::sim

#endif
