/* The entry stub linked into a driver image: binds the driver to the framework library the host
 * offers, then runs DriverEntry. It also keeps the driver's trace provider. */
#include <stdarg.h>
#include <stdio.h>

#include "umdf.h"

#define FX_EXPORT __attribute__((visibility("default")))

const WDFFUNCTIONS *WdfFunctions;
PWDF_DRIVER_GLOBALS WdfDriverGlobals;

static const WDF_LOADER_INTERFACE *fx_loader;
static void *wpp_provider;

/* Longest trace line kept; longer ones are cut, never overrun. */
#define WPP_MAX_MESSAGE 512

static void fx_debug_print(const char *format, ...) __attribute__((format(printf, 1, 2)));

static void fx_debug_print(const char *format, ...) {
    char line[256];
    va_list args;
    if (fx_loader == NULL || fx_loader->DebugPrint == NULL) return;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    fx_loader->DebugPrint(line);
}

FX_EXPORT FX_DRIVER_ENTRY_UM FxDriverEntryUm;

NTSTATUS FxDriverEntryUm(PVOID LoaderInterface, PVOID Context, PVOID DriverObject,
                         PVOID RegistryPath) {
    const WDF_LOADER_INTERFACE *loader = (const WDF_LOADER_INTERFACE *)LoaderInterface;
    NTSTATUS status;

    UNREFERENCED_PARAMETER(Context);
    if (loader == NULL || loader->Size < sizeof(WDF_LOADER_INTERFACE) ||
        loader->BindVersion == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    fx_loader = loader;

    status = loader->BindVersion(WDF_LIBRARY_NAME, WDF_MAJOR_VERSION, WDF_MINOR_VERSION,
                                 &WdfFunctions, &WdfDriverGlobals);
    if (!NT_SUCCESS(status)) {
        fx_debug_print("FxDriverEntryUm: bind to %s failed status %08X\n", WDF_LIBRARY_NAME,
                       (unsigned)status);
        WdfFunctions = NULL;
        WdfDriverGlobals = NULL;
        return status;
    }

    status = DriverEntry((PDRIVER_OBJECT)DriverObject, (PUNICODE_STRING)RegistryPath);
    fx_debug_print("FxDriverEntryUm: DriverEntry status %08X\n", (unsigned)status);
    if (!NT_SUCCESS(status)) {
        /* The host unloads an image whose entry failed; nothing of it stays bound. */
        if (loader->UnbindVersion != NULL) loader->UnbindVersion(WdfDriverGlobals);
        WdfFunctions = NULL;
        WdfDriverGlobals = NULL;
    }
    return status;
}

void WppInitTracing(const GUID *ControlGuid, const char *ProviderName, PDRIVER_OBJECT DriverObject,
                    PCUNICODE_STRING RegistryPath) {
    UNREFERENCED_PARAMETER(DriverObject);
    UNREFERENCED_PARAMETER(RegistryPath);
    if (wpp_provider != NULL) return;
    if (fx_loader == NULL || fx_loader->Trace == NULL) return;
    wpp_provider = fx_loader->Trace->Register(ControlGuid, ProviderName);
}

void WppCleanupTracing(PDRIVER_OBJECT DriverObject) {
    UNREFERENCED_PARAMETER(DriverObject);
    if (wpp_provider == NULL) return;
    fx_loader->Trace->Unregister(wpp_provider);
    wpp_provider = NULL;
}

void WppTraceMessage(UCHAR Level, ULONG Flags, const char *Function, const char *Format, ...) {
    char text[WPP_MAX_MESSAGE];
    va_list args;
    /* Without a provider nobody listens: the call costs nothing, as with an idle session. */
    if (wpp_provider == NULL) return;
    va_start(args, Format);
    vsnprintf(text, sizeof(text), Format, args);
    va_end(args);
    fx_loader->Trace->Message(wpp_provider, Level, Flags, Function, text);
}
