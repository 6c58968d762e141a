/* The device Vandrel creates for each device the system adds. */
#ifndef VANDREL_DEVICE_H
#define VANDREL_DEVICE_H

/* Per-device state; nothing uses it yet beyond being initialised. */
typedef struct _DEVICE_CONTEXT {
    ULONG PrivateDeviceData;
} DEVICE_CONTEXT, *PDEVICE_CONTEXT;

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DEVICE_CONTEXT, DeviceGetContext)

NTSTATUS VandrelCreateDevice(PWDFDEVICE_INIT DeviceInit);

#endif /* VANDREL_DEVICE_H */
