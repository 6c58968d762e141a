/* Vandrel: a user-mode driver that registers one device interface and completes every
 * device-control request at once. */
#ifndef VANDREL_DRIVER_H
#define VANDREL_DRIVER_H

#include "trace.h"

#include "fx/umdf.h"

#include "device.h"
#include "public.h"
#include "queue.h"

EVT_WDF_DRIVER_DEVICE_ADD VandrelEvtDeviceAdd;
EVT_WDF_OBJECT_CONTEXT_CLEANUP VandrelEvtDriverContextCleanup;

#endif /* VANDREL_DRIVER_H */
