/* Driver entry, device addition and driver cleanup. */
#include "driver.h"

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    WDF_DRIVER_CONFIG config;
    NTSTATUS status;
    WDF_OBJECT_ATTRIBUTES attributes;

    WPP_INIT_TRACING(DriverObject, RegistryPath);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "entry");

    /* The cleanup callback stops tracing when the framework deletes the driver object. */
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.EvtCleanupCallback = VandrelEvtDriverContextCleanup;

    WDF_DRIVER_CONFIG_INIT(&config, VandrelEvtDeviceAdd);

    status = WdfDriverCreate(DriverObject, RegistryPath, &attributes, &config, WDF_NO_HANDLE);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER, "WdfDriverCreate failed status %08X",
                    (unsigned)status);
        /* No driver object, so no cleanup callback will come to stop tracing. */
        WPP_CLEANUP(DriverObject);
        return status;
    }

    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "exit");
    return status;
}

NTSTATUS VandrelEvtDeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit) {
    NTSTATUS status;

    UNREFERENCED_PARAMETER(Driver);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "entry");

    status = VandrelCreateDevice(DeviceInit);

    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "exit status %08X", (unsigned)status);
    return status;
}

void VandrelEvtDriverContextCleanup(WDFOBJECT DriverObject) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "entry");
    WPP_CLEANUP(WdfDriverWdmGetDriverObject((WDFDRIVER)DriverObject));
}
