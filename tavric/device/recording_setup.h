/* Recording set-ups of a device manager: the live set-up, which records only
 * in memory, and the two offline set-ups for recorded data, which date every
 * signal from a given start time and write IBI files (and, from a memory
 * dump, the per-signal files, "MET.csv" and "INFO"). A set-up called again
 * replaces the MET estimator and every signal handler. Any folder or path
 * that does not fit 256 bytes is refused with a message on standard output
 * and nothing is written to it; it is never cut. */
#ifndef TAVRIC_DEVICE_RECORDING_SETUP_H
#define TAVRIC_DEVICE_RECORDING_SETUP_H

#include "tavric/export.h"
#include "tavric/device/device_manager.h"
#include "tavric/packets/device_info.h"

TAVRIC_BEGIN_DECLS

/* Live set-up. runFolder: a name under the device manager's baseFolder
 * ("<baseFolder>/<runFolder>" holds the run's files); dataName: stored only;
 * info: the device record each handler copies (null: zeros). Writes nothing. */
TAVRIC_API void DeviceManager_initSignalHandlers(DeviceManager *dm, const char *runFolder, const char *dataName,
                                                 const DeviceInfo *info);
/* Offline set-up for a folder: runFolder is the full path of the folder;
 * startTime: run start, s since 1970. Only the IBI files are written:
 * "<runFolder>/IBI", "<runFolder>/RR", and "<baseFolder>/<dataName>/<start>_IBI.dat"
 * and "..._IBI_GOOD.dat" with the start printed "%.5f". Rings hold 20 minutes. */
TAVRIC_API void DeviceManager_initSignalHandlersForOfflineFolder(DeviceManager *dm, const char *runFolder,
                                                                 const char *dataName, const DeviceInfo *info,
                                                                 double startTime);
/* As the folder set-up, with rings of 24 hours (about 110 MB), and every
 * signal file, "MET.csv" and "INFO" written into runFolder as well. */
TAVRIC_API void DeviceManager_initSignalHandlersForOfflineFromMemoryDump(DeviceManager *dm, const char *runFolder,
                                                                         const char *dataName,
                                                                         const DeviceInfo *info, double startTime);
/* Ends the run's recording: appends what every signal handler holds, writes
 * INFO (memory-dump set-up only) and flushes both IBI raw buffers. The
 * device manager stays usable. Null is ignored. */
TAVRIC_API void DeviceManager_closeFiles(DeviceManager *dm);
/* Writes "<runFolder>/INFO" (nine lines) when infoFileEnabled is set. */
TAVRIC_API void DeviceManager_saveInfoFile(DeviceManager *dm);

TAVRIC_END_DECLS

#endif
