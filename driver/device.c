/* Device creation: the device with its context, its interface and its default queue. */
#include "driver.h"

NTSTATUS VandrelCreateDevice(PWDFDEVICE_INIT DeviceInit) {
    WDF_OBJECT_ATTRIBUTES deviceAttributes;
    PDEVICE_CONTEXT deviceContext;
    WDFDEVICE device;
    NTSTATUS status;

    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&deviceAttributes, DEVICE_CONTEXT);

    status = WdfDeviceCreate(&DeviceInit, &deviceAttributes, &device);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER, "WdfDeviceCreate failed status %08X",
                    (unsigned)status);
        return status;
    }

    deviceContext = DeviceGetContext(device);
    deviceContext->PrivateDeviceData = 0;

    /* Applications find the device by this class; there is one interface, so no reference
     * string tells instances apart. */
    status = WdfDeviceCreateDeviceInterface(device, &GUID_DEVINTERFACE_Vandrel, NULL);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER,
                    "WdfDeviceCreateDeviceInterface failed status %08X", (unsigned)status);
        return status;
    }

    return VandrelQueueInitialize(device);
}
