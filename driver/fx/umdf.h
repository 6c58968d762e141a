/* The user-mode driver framework layer Vandrel builds against on this platform.
 *
 * It has the shapes of the framework a user-mode driver is written for: a driver object, devices
 * with typed contexts, device interfaces, I/O queues with their callbacks, requests and their
 * completion, and software tracing with a control GUID and flag bits. The driver only ever sees
 * this header. The framework itself lives in a host (fx_host.h, used by the tests) that hands the
 * driver its function table through the loader interface given to FxDriverEntryUm; fx_stub.c is
 * the entry stub linked into the driver, as the framework's own stub library would be.
 *
 * Everything here is plain C so that the driver is C, as such drivers are. */
#ifndef VANDREL_FX_UMDF_H
#define VANDREL_FX_UMDF_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- basic types ---------------------------------------------------------------------------- */

typedef int32_t NTSTATUS;
/* Fixed-width typedefs give each structure in this header the same layout in the C driver and in
   the C++ host that includes it too, which the function table and loader interface depend on. */
typedef uint32_t ULONG;
typedef uint16_t USHORT;
typedef uint8_t UCHAR;
typedef uint8_t BOOLEAN;
/* WCHAR is a 16-bit unit, so UNICODE_STRING buffers hold UTF-16, matching the std::u16string the
   host keeps for reference strings. */
typedef uint16_t WCHAR;
typedef void *PVOID;

#define TRUE 1
#define FALSE 0
#define UNREFERENCED_PARAMETER(p) ((void)(p))

/* Any non-negative status is success, so STATUS_PENDING (0x103) passes this test; the 0xC... codes
   turn negative once cast to int32_t, e.g. STATUS_UNSUCCESSFUL fails it. */
#define NT_SUCCESS(status) ((NTSTATUS)(status) >= 0)
#define STATUS_SUCCESS ((NTSTATUS)0x00000000)
/* The host's FxRequest starts with this status and keeps it until the driver completes the
   request. */
#define STATUS_PENDING ((NTSTATUS)0x00000103)
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001u)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000Du)
#define STATUS_INVALID_DEVICE_REQUEST ((NTSTATUS)0xC0000010u)
#define STATUS_OBJECT_NAME_COLLISION ((NTSTATUS)0xC0000035u)
#define STATUS_REVISION_MISMATCH ((NTSTATUS)0xC0000059u)
#define STATUS_INSUFFICIENT_RESOURCES ((NTSTATUS)0xC000009Au)
#define STATUS_CANCELLED ((NTSTATUS)0xC0000120u)
#define STATUS_INVALID_DEVICE_STATE ((NTSTATUS)0xC0000184u)

/* Sixteen bytes in all: one 32-bit field, two 16-bit fields and eight single bytes, which
   guid_string prints in the braced form. */
typedef struct _GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} GUID;

/* A GUID constant. Header-defined like the framework's own, one copy per driver image. */
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8)    \
    __attribute__((weak, visibility("hidden"))) extern const GUID name; \
    __attribute__((weak, visibility("hidden")))                         \
    const GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

/* Counted UTF-16 string; lengths are in bytes. */
typedef struct _UNICODE_STRING {
    /* Both lengths count bytes, not characters: a two-character string has Length 4, and a USHORT
       caps a string at 65535 bytes. */
    USHORT Length;
    USHORT MaximumLength;
    WCHAR *Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING *PCUNICODE_STRING;

/* The system's driver object: the host owns it, the driver only passes it back. */
typedef struct _DRIVER_OBJECT DRIVER_OBJECT, *PDRIVER_OBJECT;

/* ---- framework handles ------------------------------------------------------------------------
 */

typedef void *WDFOBJECT;
/* Each handle kind is a pointer to its own incomplete struct, so passing a queue where a device is
   expected fails to compile, while WDFOBJECT, being void *, accepts any of them. */
typedef struct WDFDRIVER__ *WDFDRIVER;
typedef struct WDFDEVICE__ *WDFDEVICE;
typedef struct WDFQUEUE__ *WDFQUEUE;
typedef struct WDFREQUEST__ *WDFREQUEST;
/* The driver gets this pointer in its device-add callback and hands its address to
   WdfDeviceCreate, which takes a PWDFDEVICE_INIT *. */
typedef struct WDFDEVICE_INIT WDFDEVICE_INIT, *PWDFDEVICE_INIT;

/* Both are NULL; callers pass WDF_NO_OBJECT_ATTRIBUTES for an object that needs no context type or
   callbacks. */
#define WDF_NO_HANDLE NULL
#define WDF_NO_OBJECT_ATTRIBUTES NULL

/* WdfUseDefault is 2, not 0; the default-queue INIT helper sets it explicitly for PowerManaged. */
typedef enum _WDF_TRI_STATE { WdfFalse = 0, WdfTrue = 1, WdfUseDefault = 2 } WDF_TRI_STATE;

/* ---- object attributes and typed contexts ------------------------------------------------------
 */

typedef enum _WDF_EXECUTION_LEVEL {
    /* Invalid is 0, so a zeroed attributes structure holds an invalid level; this is why
       WDF_OBJECT_ATTRIBUTES_INIT sets InheritFromParent after its memset. */
    WdfExecutionLevelInvalid = 0,
    WdfExecutionLevelInheritFromParent,
    WdfExecutionLevelPassive,
    WdfExecutionLevelDispatch
} WDF_EXECUTION_LEVEL;

/* As with the execution level, 0 is Invalid and the INIT helper replaces it with
   InheritFromParent. */
typedef enum _WDF_SYNCHRONIZATION_SCOPE {
    WdfSynchronizationScopeInvalid = 0,
    WdfSynchronizationScopeInheritFromParent,
    WdfSynchronizationScopeDevice,
    WdfSynchronizationScopeQueue,
    WdfSynchronizationScopeNone
} WDF_SYNCHRONIZATION_SCOPE;

typedef void EVT_WDF_OBJECT_CONTEXT_CLEANUP(WDFOBJECT Object);
typedef EVT_WDF_OBJECT_CONTEXT_CLEANUP *PFN_WDF_OBJECT_CONTEXT_CLEANUP;
typedef void EVT_WDF_OBJECT_CONTEXT_DESTROY(WDFOBJECT Object);
typedef EVT_WDF_OBJECT_CONTEXT_DESTROY *PFN_WDF_OBJECT_CONTEXT_DESTROY;

/* Filled by WDF_DECLARE_CONTEXT_TYPE_WITH_NAME with its own size, the context type's name as a
   string and sizeof the type. */
typedef struct _WDF_OBJECT_CONTEXT_TYPE_INFO {
    ULONG Size;
    const char *ContextName;
    size_t ContextSize;
} WDF_OBJECT_CONTEXT_TYPE_INFO;
typedef const WDF_OBJECT_CONTEXT_TYPE_INFO *PCWDF_OBJECT_CONTEXT_TYPE_INFO;

/* After WDF_OBJECT_ATTRIBUTES_INIT every pointer here is NULL and ContextSizeOverride is 0; only
   Size and the two inherit values are set. */
typedef struct _WDF_OBJECT_ATTRIBUTES {
    ULONG Size;
    PFN_WDF_OBJECT_CONTEXT_CLEANUP EvtCleanupCallback;
    PFN_WDF_OBJECT_CONTEXT_DESTROY EvtDestroyCallback;
    WDF_EXECUTION_LEVEL ExecutionLevel;
    WDF_SYNCHRONIZATION_SCOPE SynchronizationScope;
    WDFOBJECT ParentObject;
    size_t ContextSizeOverride;
    PCWDF_OBJECT_CONTEXT_TYPE_INFO ContextTypeInfo;
} WDF_OBJECT_ATTRIBUTES, *PWDF_OBJECT_ATTRIBUTES;

/* The memset must come first: it clears the callbacks, parent and context info, and the three
   assignments then set the only fields whose wanted value is not zero. */
static inline void WDF_OBJECT_ATTRIBUTES_INIT(PWDF_OBJECT_ATTRIBUTES Attributes) {
    memset(Attributes, 0, sizeof(*Attributes));
    Attributes->Size = sizeof(*Attributes);
    Attributes->ExecutionLevel = WdfExecutionLevelInheritFromParent;
    Attributes->SynchronizationScope = WdfSynchronizationScopeInheritFromParent;
}

/* Declares the type information of a context type and its typed accessor. The information is a
 * weak definition so that every source of the driver shares one copy. */
#define WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(_type, _accessor)                                      \
    __attribute__((                                                                               \
        weak,                                                                                     \
        visibility("hidden"))) extern const WDF_OBJECT_CONTEXT_TYPE_INFO WDF_##_type##_TYPE_INFO; \
    __attribute__((weak, visibility("hidden")))                                                   \
    const WDF_OBJECT_CONTEXT_TYPE_INFO WDF_##_type##_TYPE_INFO = {                                \
        sizeof(WDF_OBJECT_CONTEXT_TYPE_INFO), #_type, sizeof(_type)};                             \
    static inline _type *_accessor(WDFOBJECT Handle) {                                            \
        return (_type *)WdfObjectGetTypedContextWorker(Handle, &WDF_##_type##_TYPE_INFO);         \
    }

/* Expands to the address of the weak object that the declare macro defines, so it compiles only
   for a type declared with WDF_DECLARE_CONTEXT_TYPE_WITH_NAME. */
#define WDF_GET_CONTEXT_TYPE_INFO(_type) (&WDF_##_type##_TYPE_INFO)

/* A comma expression: INIT runs before ContextTypeInfo is stored, since INIT's memset would
   otherwise wipe it. */
#define WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(_attributes, _type) \
    (WDF_OBJECT_ATTRIBUTES_INIT(_attributes),                       \
     (_attributes)->ContextTypeInfo = WDF_GET_CONTEXT_TYPE_INFO(_type))

/* ---- driver ------------------------------------------------------------------------------------
 */

typedef NTSTATUS DRIVER_INITIALIZE(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

/* The host's add_device runs this callback and returns its status; per the host, a failed add
   deletes what the driver created for that device. */
typedef NTSTATUS EVT_WDF_DRIVER_DEVICE_ADD(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit);
typedef EVT_WDF_DRIVER_DEVICE_ADD *PFN_WDF_DRIVER_DEVICE_ADD;
typedef void EVT_WDF_DRIVER_UNLOAD(WDFDRIVER Driver);
typedef EVT_WDF_DRIVER_UNLOAD *PFN_WDF_DRIVER_UNLOAD;

/* After WDF_DRIVER_CONFIG_INIT, DriverInitFlags and DriverPoolTag are 0 and EvtDriverUnload is
   NULL. */
typedef struct _WDF_DRIVER_CONFIG {
    ULONG Size;
    PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd;
    PFN_WDF_DRIVER_UNLOAD EvtDriverUnload;
    ULONG DriverInitFlags;
    ULONG DriverPoolTag;
} WDF_DRIVER_CONFIG, *PWDF_DRIVER_CONFIG;

/* Sets only the device-add callback; a driver that wants an unload callback assigns
   EvtDriverUnload afterwards. */
static inline void WDF_DRIVER_CONFIG_INIT(PWDF_DRIVER_CONFIG Config,
                                          PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd) {
    memset(Config, 0, sizeof(*Config));
    Config->Size = sizeof(*Config);
    Config->EvtDriverDeviceAdd = EvtDriverDeviceAdd;
}

/* ---- I/O queues and requests ---------------------------------------------------------------- */

typedef enum _WDF_IO_QUEUE_DISPATCH_TYPE {
    /* Invalid is 0, so a config left zeroed has no usable dispatch type; Max only bounds the valid
       values. */
    WdfIoQueueDispatchInvalid = 0,
    WdfIoQueueDispatchSequential,
    WdfIoQueueDispatchParallel,
    WdfIoQueueDispatchManual,
    WdfIoQueueDispatchMax
} WDF_IO_QUEUE_DISPATCH_TYPE;

/* Flags given to the stop callback. */
typedef enum _WDF_REQUEST_STOP_ACTION_FLAGS {
    /* The values are separate bits so they can be ORed, e.g. Purge with Cancelable gives
       0x10000002; stop_queue passes its action_flags through to the stop callback. */
    WdfRequestStopActionInvalid = 0,
    WdfRequestStopActionSuspend = 0x01,
    WdfRequestStopActionPurge = 0x02,
    WdfRequestStopRequestCancelable = 0x10000000
} WDF_REQUEST_STOP_ACTION_FLAGS;

typedef void EVT_WDF_IO_QUEUE_IO_DEFAULT(WDFQUEUE Queue, WDFREQUEST Request);
typedef EVT_WDF_IO_QUEUE_IO_DEFAULT *PFN_WDF_IO_QUEUE_IO_DEFAULT;
typedef void EVT_WDF_IO_QUEUE_IO_READ(WDFQUEUE Queue, WDFREQUEST Request, size_t Length);
typedef EVT_WDF_IO_QUEUE_IO_READ *PFN_WDF_IO_QUEUE_IO_READ;
typedef void EVT_WDF_IO_QUEUE_IO_WRITE(WDFQUEUE Queue, WDFREQUEST Request, size_t Length);
typedef EVT_WDF_IO_QUEUE_IO_WRITE *PFN_WDF_IO_QUEUE_IO_WRITE;
/* The callback takes the output length before the input length, while the host's
   present_device_control takes input before output, so the two orders must not be confused. */
typedef void EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL(WDFQUEUE Queue, WDFREQUEST Request,
                                                size_t OutputBufferLength, size_t InputBufferLength,
                                                ULONG IoControlCode);
typedef EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL *PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL;
typedef void EVT_WDF_IO_QUEUE_IO_STOP(WDFQUEUE Queue, WDFREQUEST Request, ULONG ActionFlags);
typedef EVT_WDF_IO_QUEUE_IO_STOP *PFN_WDF_IO_QUEUE_IO_STOP;
typedef void EVT_WDF_IO_QUEUE_IO_RESUME(WDFQUEUE Queue, WDFREQUEST Request);
typedef EVT_WDF_IO_QUEUE_IO_RESUME *PFN_WDF_IO_QUEUE_IO_RESUME;

typedef struct _WDF_IO_QUEUE_CONFIG {
    ULONG Size;
    WDF_IO_QUEUE_DISPATCH_TYPE DispatchType;
    WDF_TRI_STATE PowerManaged;
    BOOLEAN AllowZeroLengthRequests;
    BOOLEAN DefaultQueue;
    PFN_WDF_IO_QUEUE_IO_DEFAULT EvtIoDefault;
    PFN_WDF_IO_QUEUE_IO_READ EvtIoRead;
    PFN_WDF_IO_QUEUE_IO_WRITE EvtIoWrite;
    PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoDeviceControl;
    PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoInternalDeviceControl;
    PFN_WDF_IO_QUEUE_IO_STOP EvtIoStop;
    PFN_WDF_IO_QUEUE_IO_RESUME EvtIoResume;
    /* The union has only the Parallel member, which the INIT helper fills only for parallel
       dispatch. */
    union {
        struct {
            ULONG NumberOfPresentedRequests; /* (ULONG)-1: no limit */
        } Parallel;
    } Settings;
} WDF_IO_QUEUE_CONFIG, *PWDF_IO_QUEUE_CONFIG;

/* (ULONG)-1 is 0xFFFFFFFF, the marker for no limit on presented requests. */
#define WDF_IO_QUEUE_UNLIMITED_PRESENTED ((ULONG)-1)

/* Zeroes the config, so every callback is NULL and AllowZeroLengthRequests is FALSE; a sequential
   or manual queue keeps NumberOfPresentedRequests at 0. */
static inline void WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(PWDF_IO_QUEUE_CONFIG Config,
                                                          WDF_IO_QUEUE_DISPATCH_TYPE DispatchType) {
    memset(Config, 0, sizeof(*Config));
    Config->Size = sizeof(*Config);
    Config->PowerManaged = WdfUseDefault;
    Config->DefaultQueue = TRUE;
    Config->DispatchType = DispatchType;
    if (DispatchType == WdfIoQueueDispatchParallel) {
        Config->Settings.Parallel.NumberOfPresentedRequests = WDF_IO_QUEUE_UNLIMITED_PRESENTED;
    }
}

/* ---- the framework's function table ------------------------------------------------------------
 */

typedef struct _WDF_DRIVER_GLOBALS {
    /* Handed to the driver by BindVersion; the host keeps its own copy in globals_, and DriverName
       holds at most 32 chars including any terminator. */
    WDFDRIVER Driver;
    ULONG DriverFlags;
    ULONG DriverTag;
    char DriverName[32];
} WDF_DRIVER_GLOBALS, *PWDF_DRIVER_GLOBALS;

/* Every entry takes the globals pointer first; the host has no other context pointer, which is why
   one host is active at a time. Field order is the binary contract, so host and driver must be
   built from the same header. */
typedef struct _WDFFUNCTIONS {
    NTSTATUS(*pfnWdfDriverCreate)
    (PWDF_DRIVER_GLOBALS, PDRIVER_OBJECT, PCUNICODE_STRING, PWDF_OBJECT_ATTRIBUTES,
     PWDF_DRIVER_CONFIG, WDFDRIVER *);
    PDRIVER_OBJECT (*pfnWdfDriverWdmGetDriverObject)(PWDF_DRIVER_GLOBALS, WDFDRIVER);
    /* Takes the address of the init pointer rather than the pointer itself. */
    NTSTATUS(*pfnWdfDeviceCreate)
    (PWDF_DRIVER_GLOBALS, PWDFDEVICE_INIT *, PWDF_OBJECT_ATTRIBUTES, WDFDEVICE *);
    NTSTATUS(*pfnWdfDeviceCreateDeviceInterface)
    (PWDF_DRIVER_GLOBALS, WDFDEVICE, const GUID *, PCUNICODE_STRING);
    NTSTATUS(*pfnWdfIoQueueCreate)
    (PWDF_DRIVER_GLOBALS, WDFDEVICE, PWDF_IO_QUEUE_CONFIG, PWDF_OBJECT_ATTRIBUTES, WDFQUEUE *);
    /* Returns nothing, so the host records breaches such as a second completion in its violations
       list instead of reporting them to the driver. */
    void (*pfnWdfRequestComplete)(PWDF_DRIVER_GLOBALS, WDFREQUEST, NTSTATUS);
    void *(*pfnWdfObjectGetTypedContextWorker)(PWDF_DRIVER_GLOBALS, WDFOBJECT,
                                               PCWDF_OBJECT_CONTEXT_TYPE_INFO);
} WDFFUNCTIONS;

/* Software tracing as the host's trace sessions receive it. */
typedef struct _WPP_TRACE_FUNCTIONS {
    /* Register, Unregister and Message are reached only through the stub's trace entry points,
       which skip Register when this table is NULL. */
    ULONG Size;
    /* Registers a trace provider; returns its handle, NULL when refused. */
    void *(*Register)(const GUID *ControlGuid, const char *ProviderName);
    void (*Unregister)(void *Provider);
    void (*Message)(void *Provider, UCHAR Level, ULONG Flags, const char *Function,
                    const char *Text);
} WPP_TRACE_FUNCTIONS;

/* What the host hands FxDriverEntryUm. */
typedef struct _WDF_LOADER_INTERFACE {
    /* The stub rejects a loader whose Size is below sizeof this structure, or one without
       BindVersion, with STATUS_INVALID_PARAMETER before binding. */
    ULONG Size;
    /* The stub passes WDF_LIBRARY_NAME, the 2.15 version and the addresses of WdfFunctions and
       WdfDriverGlobals; on failure it resets both to NULL and returns that status. */
    NTSTATUS(*BindVersion)
    (const char *LibraryName, ULONG MajorVersion, ULONG MinorVersion,
     const WDFFUNCTIONS **Functions, PWDF_DRIVER_GLOBALS *Globals);
    /* Optional: the stub calls it only after DriverEntry fails, and only when it is set. */
    void (*UnbindVersion)(PWDF_DRIVER_GLOBALS Globals);
    const WPP_TRACE_FUNCTIONS *Trace;
    /* Optional; the stub formats its lines into a 256-byte buffer, so longer ones arrive cut
       short. */
    void (*DebugPrint)(const char *Text);
} WDF_LOADER_INTERFACE;

#define WDF_LIBRARY_NAME "WUDFx02000"
#define WDF_MAJOR_VERSION 2
#define WDF_MINOR_VERSION 15

/* All four parameters are untyped so the host can call the exported entry by symbol; the stub
   casts them back. */
typedef NTSTATUS FX_DRIVER_ENTRY_UM(PVOID LoaderInterface, PVOID Context, PVOID DriverObject,
                                    PVOID RegistryPath);

/* Bound by the entry stub inside the driver image. */
extern const WDFFUNCTIONS *WdfFunctions;
/* Both are NULL until BindVersion succeeds and again after a failed bind or a failed DriverEntry;
   the wrappers below dereference WdfFunctions unchecked, so they work only once the stub has bound
   the table. */
extern PWDF_DRIVER_GLOBALS WdfDriverGlobals;

/* The driver's own entry point, called by the stub once the framework is bound. */
DRIVER_INITIALIZE DriverEntry;

/* Each wrapper supplies WdfDriverGlobals as the hidden first argument, so driver code calls the
   framework without handling the globals. */
static inline NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                                       PWDF_OBJECT_ATTRIBUTES DriverAttributes,
                                       PWDF_DRIVER_CONFIG DriverConfig, WDFDRIVER *Driver) {
    return WdfFunctions->pfnWdfDriverCreate(WdfDriverGlobals, DriverObject, RegistryPath,
                                            DriverAttributes, DriverConfig, Driver);
}

static inline PDRIVER_OBJECT WdfDriverWdmGetDriverObject(WDFDRIVER Driver) {
    return WdfFunctions->pfnWdfDriverWdmGetDriverObject(WdfDriverGlobals, Driver);
}

static inline NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT *DeviceInit,
                                       PWDF_OBJECT_ATTRIBUTES DeviceAttributes, WDFDEVICE *Device) {
    return WdfFunctions->pfnWdfDeviceCreate(WdfDriverGlobals, DeviceInit, DeviceAttributes, Device);
}

static inline NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE Device,
                                                      const GUID *InterfaceClassGUID,
                                                      PCUNICODE_STRING ReferenceString) {
    return WdfFunctions->pfnWdfDeviceCreateDeviceInterface(WdfDriverGlobals, Device,
                                                           InterfaceClassGUID, ReferenceString);
}

static inline NTSTATUS WdfIoQueueCreate(WDFDEVICE Device, PWDF_IO_QUEUE_CONFIG Config,
                                        PWDF_OBJECT_ATTRIBUTES QueueAttributes, WDFQUEUE *Queue) {
    return WdfFunctions->pfnWdfIoQueueCreate(WdfDriverGlobals, Device, Config, QueueAttributes,
                                             Queue);
}

/* Completing a request the driver does not own is not reported back here; the host only records
   it. */
static inline void WdfRequestComplete(WDFREQUEST Request, NTSTATUS Status) {
    WdfFunctions->pfnWdfRequestComplete(WdfDriverGlobals, Request, Status);
}

/* Reached through the typed accessor that WDF_DECLARE_CONTEXT_TYPE_WITH_NAME generates, with that
   type's information as TypeInfo. */
static inline void *WdfObjectGetTypedContextWorker(WDFOBJECT Handle,
                                                   PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo) {
    return WdfFunctions->pfnWdfObjectGetTypedContextWorker(WdfDriverGlobals, Handle, TypeInfo);
}

/* ---- software tracing --------------------------------------------------------------------------
 */

#define TRACE_LEVEL_NONE 0
/* Lower numbers are more severe: 1 is critical, 5 verbose. */
#define TRACE_LEVEL_CRITICAL 1
#define TRACE_LEVEL_ERROR 2
#define TRACE_LEVEL_WARNING 3
#define TRACE_LEVEL_INFORMATION 4
#define TRACE_LEVEL_VERBOSE 5

/* A driver describes its provider before including this header:
 *
 *   #define WPP_PROVIDER_NAME "name"
 *   #define WPP_CONTROL_GUIDS \
 *       WPP_DEFINE_CONTROL_GUID(Name, (l, w1, w2, w3, ll), WPP_DEFINE_BIT(FLAG_A)
 * WPP_DEFINE_BIT(FLAG_B))
 *
 * The bits are numbered in order, the first being flag 0x1. Trace calls name one flag. */
#define WPP_DEFINE_BIT(_name) WPP_BIT_##_name,
/* The parts are written as bare hex digits and the macro pastes 0x in front. w3 gives two bytes
   high first and ll a 48-bit value split high to low, e.g. w3 = 1234 gives 0x12, 0x34 and ll =
   010203040506 gives 0x01 through 0x06. */
#define WPP_GUID_FROM_PARTS(l, w1, w2, w3, ll)                                                    \
    {                                                                                             \
        0x##l, 0x##w1, 0x##w2, {                                                                  \
            (uint8_t)(0x##w3 >> 8), (uint8_t)(0x##w3 & 0xff), (uint8_t)(0x##ll##ULL >> 40),       \
                (uint8_t)(0x##ll##ULL >> 32), (uint8_t)(0x##ll##ULL >> 24),                       \
                (uint8_t)(0x##ll##ULL >> 16), (uint8_t)(0x##ll##ULL >> 8), (uint8_t)(0x##ll##ULL) \
        }                                                                                         \
    }
/* Each WPP_DEFINE_BIT adds one enumerator, so with FLAG_A and FLAG_B the enum holds 0, 1 and
   WPP_BIT_COUNT_Name = 2; the GUID is a function-local static. */
#define WPP_DEFINE_CONTROL_GUID(_name, _guid, _bits)        \
    enum { _bits WPP_BIT_COUNT_##_name };                   \
    static inline const GUID *WppControlGuid(void) {        \
        static const GUID guid = WPP_GUID_FROM_PARTS _guid; \
        return &guid;                                       \
    }
/* Turns a bit's index into its mask: FLAG_A (index 0) gives 0x1, FLAG_B gives 0x2. */
#define WPP_FLAG(_name) (1u << WPP_BIT_##_name)

/* The entry stub keeps the provider handle; these are its entry points. */
void WppInitTracing(const GUID *ControlGuid, const char *ProviderName, PDRIVER_OBJECT DriverObject,
                    PCUNICODE_STRING RegistryPath);
/* Unregisters the stub's provider and clears it, so a later WppInitTracing can register again;
   with no provider it does nothing. */
void WppCleanupTracing(PDRIVER_OBJECT DriverObject);
/* The format attribute makes the compiler check the variadic arguments (from the 5th) against the
   format string (the 4th). */
void WppTraceMessage(UCHAR Level, ULONG Flags, const char *Function, const char *Format, ...)
    __attribute__((format(printf, 4, 5)));

/* Needs WPP_PROVIDER_NAME and WPP_CONTROL_GUIDS defined before this header. The stub ignores the
   call when a provider is already registered or when no loader has been bound yet. */
#define WPP_INIT_TRACING(_driver_object, _registry_path) \
    WppInitTracing(WppControlGuid(), WPP_PROVIDER_NAME, _driver_object, _registry_path)
#define WPP_CLEANUP(_driver_object) WppCleanupTracing(_driver_object)
/* Passes the flag's mask and __func__; with no provider the stub returns before formatting, and a
   message is cut to 511 characters plus its terminator. */
#define TraceEvents(_level, _flag, ...) \
    WppTraceMessage((UCHAR)(_level), WPP_FLAG(_flag), __func__, __VA_ARGS__)

#ifdef WPP_CONTROL_GUIDS
/* Expands the driver's own provider description here, after the WPP_DEFINE_* macros, so that it
   defines the bit enum and WppControlGuid; without it WPP_INIT_TRACING has no WppControlGuid to
   call. */
WPP_CONTROL_GUIDS
#endif

#ifdef __cplusplus
}
#endif

#endif /* VANDREL_FX_UMDF_H */
