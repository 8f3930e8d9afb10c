/* The wristband's identity as the host reports it. The packet handler, the
 * device manager and every signal handler keep byte copies of it. */
#ifndef TAVRIC_PACKETS_DEVICE_INFO_H
#define TAVRIC_PACKETS_DEVICE_INFO_H

#include <stdint.h>

#include "tavric/export.h"

TAVRIC_BEGIN_DECLS

#define TAVRIC_DEVICE_ID_SIZE 256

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
