/* The wristband's identity as the host reports it. The packet handler, the
 * device manager and every signal handler keep byte copies of it. */
#ifndef TAVRIC_PACKETS_DEVICE_INFO_H
#define TAVRIC_PACKETS_DEVICE_INFO_H

#include <stdint.h>

#include "tavric/export.h"

TAVRIC_BEGIN_DECLS

#define TAVRIC_DEVICE_ID_SIZE 256

/* The code names that the decoders and EDA calibrations carry, by generation:
 *   Alba  generation 2  PacketHandler_handlePacketForAlba (no EDA packets)
 *   Brio  generation 3  PacketHandler_handlePacketForBrio; getConductanceBrio
 *                       and DeviceManager_addSampleToGsrForBrio convert the
 *                       EDA of every generation but 4
 *   Cora  generation 4  PacketHandler_handlePacketForCora, getConductanceCora,
 *                       characterizationMatrix_voltage_Cora and
 *                       DeviceManager_addSampleToGsrForCora
 * "AlbaData", the folder the JNI bridge gives every run's IBI files, is only
 * a name: it is the same for every generation. */

typedef struct DeviceInfo {
  char deviceId[TAVRIC_DEVICE_ID_SIZE]; /* NUL-terminated device ID text */
  int32_t generation; /* 2, 3 or 4 selects a packet decoder; 0 ignores every packet */
  int32_t extraCode;  /* copied with the record, read by nothing */
  int32_t version1;
  int32_t version2; /* generation-3 BVP condition, EDA calibration set */
  int32_t version3; /* generation-3 BVP condition */
  int32_t version4;
  int32_t version5; /* 2 together with version6 > 317: 16 Hz EDA */
  int32_t version6;
} DeviceInfo;

TAVRIC_END_DECLS

#endif
