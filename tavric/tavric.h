/* libtavric: every public header. A native caller includes only this one. */
#ifndef TAVRIC_TAVRIC_H
#define TAVRIC_TAVRIC_H

#include "tavric/export.h"
#include "tavric/packets/device_info.h"
#include "tavric/packets/packet_handler.h"
#include "tavric/packets/packet_handler_alba.h"
#include "tavric/packets/packet_handler_brio.h"
#include "tavric/packets/packet_handler_cora.h"
#include "tavric/recording/packet_saver.h"

#endif
