/* The default queue: every device-control request completes at once with success. */
#include "driver.h"

NTSTATUS VandrelQueueInitialize(WDFDEVICE Device) {
    WDFQUEUE queue;
    NTSTATUS status;
    WDF_IO_QUEUE_CONFIG queueConfig;

    /* Parallel dispatch, power management by the framework's default, no limit on presented
     * requests. Zero-length read and write requests stay refused. */
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queueConfig, WdfIoQueueDispatchParallel);
    queueConfig.EvtIoDeviceControl = VandrelEvtIoDeviceControl;
    queueConfig.EvtIoStop = VandrelEvtIoStop;

    status = WdfIoQueueCreate(Device, &queueConfig, WDF_NO_OBJECT_ATTRIBUTES, &queue);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "WdfIoQueueCreate failed status %08X",
                    (unsigned)status);
        return status;
    }

    return status;
}

void VandrelEvtIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength,
                               size_t InputBufferLength, ULONG IoControlCode) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE,
                "Queue %p, Request %p OutputBufferLength %zu InputBufferLength %zu "
                "IoControlCode 0x%08X",
                (void *)Queue, (void *)Request, OutputBufferLength, InputBufferLength,
                (unsigned)IoControlCode);

    WdfRequestComplete(Request, STATUS_SUCCESS);
}

void VandrelEvtIoStop(WDFQUEUE Queue, WDFREQUEST Request, ULONG ActionFlags) {
    /* Requests never stay with the driver, so there is nothing to acknowledge or finish. */
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "Queue %p, Request %p ActionFlags 0x%08X",
                (void *)Queue, (void *)Request, (unsigned)ActionFlags);
}
