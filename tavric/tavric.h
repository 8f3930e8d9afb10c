/* libtavric: every public header. A native caller includes only this one. */
#ifndef TAVRIC_TAVRIC_H
#define TAVRIC_TAVRIC_H

#include "tavric/export.h"
#include "tavric/packets/device_info.h"

#endif
