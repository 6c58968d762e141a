// The framework side of umdf.h, played for one loaded driver image.
#include "driver/fx/fx_host.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The system's driver object as the host keeps it; the driver only hands it back.
struct _DRIVER_OBJECT {
    // Only the object's address matters: DriverCreate and DriverWdmGetDriverObject compare against
    // the driver_object_ that load passes to the entry.
    int unused;
};

// What the host passes to a device-add callback; consumed by WdfDeviceCreate.
struct WDFDEVICE_INIT {
    // DeviceCreate sets this flag, so a second WdfDeviceCreate with the same init is refused.
    bool consumed;
};

namespace fx {

namespace {

// The table functions are plain function pointers with no context argument, so they reach the
// active host through this pointer. The constructor sets it and aborts if a host is already
// active.
FxHost *g_host = nullptr;

// BindVersion refuses a driver that asks for a minor version above this with
// STATUS_REVISION_MISMATCH.
constexpr ULONG HOST_MAX_MINOR_VERSION = 33;
// load copies this into registry_path_ together with its terminator, which MaximumLength counts
// and Length does not.
constexpr const char16_t REGISTRY_PATH[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Vandrel";

// Any framework object that may carry a typed context and a cleanup callback.
struct FxObject {
    // Called by delete_device or delete_driver just before the object goes away.
    PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup = nullptr;
    // ObjectGetTypedContextWorker compares this with the type the driver asks for.
    PCWDF_OBJECT_CONTEXT_TYPE_INFO context_type = nullptr;
    // The context bytes; their data() pointer is what the driver receives as its typed context.
    std::vector<uint8_t> context;

    virtual ~FxObject() = default;

    // Takes the cleanup callback and the context from the object attributes.
    NTSTATUS apply(const WDF_OBJECT_ATTRIBUTES *attributes) {
        // No attributes means no cleanup callback and no context, which is not an error.
        if (attributes == nullptr) return STATUS_SUCCESS;
        // Attributes whose Size does not match this struct are refused before any field is read.
        if (attributes->Size != sizeof(WDF_OBJECT_ATTRIBUTES)) return STATUS_INVALID_PARAMETER;
        cleanup = attributes->EvtCleanupCallback;
        if (attributes->ContextTypeInfo != nullptr) {
            context_type = attributes->ContextTypeInfo;
            // The larger size wins: ContextSize 4 with override 0 gives 4 bytes, and with override
            // 16 it gives 16.
            size_t size =
                std::max(attributes->ContextTypeInfo->ContextSize, attributes->ContextSizeOverride);
            context.assign(size, 0);  // contexts start zeroed
        }
        return STATUS_SUCCESS;
    }
};

// Matches the same descriptor pointer, or two descriptors with equal size and equal non-null
// names, so separate copies of one type declaration still match.
bool same_type(PCWDF_OBJECT_CONTEXT_TYPE_INFO a, PCWDF_OBJECT_CONTEXT_TYPE_INFO b) {
    if (a == b) return true;
    if (a == nullptr || b == nullptr) return false;
    return a->ContextSize == b->ContextSize && a->ContextName != nullptr &&
           b->ContextName != nullptr && strcmp(a->ContextName, b->ContextName) == 0;
}

}  // namespace

struct FxDriver : FxObject {
    WDF_DRIVER_CONFIG config{};
};

struct FxQueue : FxObject {
    WDF_IO_QUEUE_CONFIG config{};
    // delete_device uses this back pointer to find requests held on that device's queues.
    FxDevice *device = nullptr;
};

struct FxDevice : FxObject {
    // One record per successful WdfDeviceCreateDeviceInterface; duplicates are refused before they
    // reach this list.
    std::vector<InterfaceRecord> interfaces;
    std::vector<std::unique_ptr<FxQueue>> queues;
    // Points into queues; IoQueueCreate refuses a second default queue, so each device has at most
    // one.
    FxQueue *default_queue = nullptr;
};

std::string guid_string(const GUID &g) {
    // 38 characters (32 hex digits, 4 hyphens, 2 braces) plus the terminator fit in 40.
    char text[40];
    snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
             g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
             g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// The function table and the loader interface, as free functions over the active host.
struct FxHost::Api {
    // Valid only while an FxHost exists; every Api function goes through it.
    static FxHost &host() { return *g_host; }

    // Every table call must carry the globals that BindVersion handed out, while the driver is
    // bound; otherwise the call is recorded as a violation and the caller returns its failure
    // value.
    static bool check_globals(PWDF_DRIVER_GLOBALS globals, const char *call) {
        if (globals == &host().globals_ && host().bound_) return true;
        host().violation(std::string(call) + ": called without the bound driver globals");
        return false;
    }

    // A failure set by inject_failure applies to the next matching call only and is erased when
    // returned. Callers check it after argument validation, so a malformed call does not use it
    // up.
    static std::optional<NTSTATUS> injected(FxCall call) {
        auto &failures = host().failures_;
        auto it = failures.find(call);
        if (it == failures.end()) return std::nullopt;
        NTSTATUS status = it->second;
        failures.erase(it);
        return status;
    }

    // Handles are object addresses; searching the live devices makes the handle of a deleted
    // device yield null instead of a freed object.
    static FxDevice *find_device(WDFDEVICE handle) {
        for (auto &d : host().devices_) {
            if (reinterpret_cast<WDFDEVICE>(d.get()) == handle) return d.get();
        }
        return nullptr;
    }

    static FxQueue *find_queue(WDFQUEUE handle) {
        for (auto &d : host().devices_) {
            for (auto &q : d->queues) {
                if (reinterpret_cast<WDFQUEUE>(q.get()) == handle) return q.get();
            }
        }
        return nullptr;
    }

    // The driver is checked first, then devices, then queues; requests are not searched, so they
    // have no reachable context.
    static FxObject *find_object(WDFOBJECT handle) {
        FxHost &h = host();
        if (h.driver_ != nullptr && handle == static_cast<void *>(h.driver_)) return h.driver_;
        if (FxDevice *d = find_device(static_cast<WDFDEVICE>(handle))) return d;
        if (FxQueue *q = find_queue(static_cast<WDFQUEUE>(handle))) return q;
        return nullptr;
    }

    static NTSTATUS DriverCreate(PWDF_DRIVER_GLOBALS globals, PDRIVER_OBJECT driver_object,
                                 PCUNICODE_STRING registry_path, PWDF_OBJECT_ATTRIBUTES attributes,
                                 PWDF_DRIVER_CONFIG config, WDFDRIVER *driver) {
        FxHost &h = host();
        if (!check_globals(globals, "WdfDriverCreate")) return STATUS_INVALID_PARAMETER;
        // Only the driver object and path that load gave the entry are accepted.
        if (driver_object != h.driver_object_.get() || registry_path == nullptr) {
            h.violation("WdfDriverCreate: not the driver object and path given to the entry");
            return STATUS_INVALID_PARAMETER;
        }
        // One driver object per load; delete_driver clears driver_ so that a later load may create
        // one again.
        if (h.driver_ != nullptr) {
            h.violation("WdfDriverCreate: called twice");
            return STATUS_INVALID_DEVICE_STATE;
        }
        if (config == nullptr || config->Size != sizeof(WDF_DRIVER_CONFIG)) {
            h.violation("WdfDriverCreate: bad driver configuration");
            return STATUS_INVALID_PARAMETER;
        }
        if (auto status = injected(FxCall::DriverCreate)) return *status;
        auto created = std::make_unique<FxDriver>();
        if (created->apply(attributes) != STATUS_SUCCESS) {
            h.violation("WdfDriverCreate: bad object attributes");
            return STATUS_INVALID_PARAMETER;
        }
        created->config = *config;
        // The host now owns the driver through a raw pointer, which delete_driver frees.
        h.driver_ = created.release();
        // Storing the handle in the globals lets DriverWdmGetDriverObject check it and lets
        // add_device pass it to the device-add callback.
        h.globals_.Driver = reinterpret_cast<WDFDRIVER>(h.driver_);
        if (driver != nullptr) *driver = h.globals_.Driver;
        return STATUS_SUCCESS;
    }

    // Returns the host's driver object, which the driver's cleanup callback passes to WPP_CLEANUP.
    static PDRIVER_OBJECT DriverWdmGetDriverObject(PWDF_DRIVER_GLOBALS globals, WDFDRIVER driver) {
        FxHost &h = host();
        if (!check_globals(globals, "WdfDriverWdmGetDriverObject")) return nullptr;
        if (h.driver_ == nullptr || driver != h.globals_.Driver) {
            h.violation("WdfDriverWdmGetDriverObject: unknown driver handle");
            return nullptr;
        }
        return h.driver_object_.get();
    }

    static NTSTATUS DeviceCreate(PWDF_DRIVER_GLOBALS globals, PWDFDEVICE_INIT *device_init,
                                 PWDF_OBJECT_ATTRIBUTES attributes, WDFDEVICE *device) {
        FxHost &h = host();
        if (!check_globals(globals, "WdfDeviceCreate")) return STATUS_INVALID_PARAMETER;
        // The init must come from add_device and not be used yet; a null device output pointer is
        // refused as well.
        if (device_init == nullptr || *device_init == nullptr || (*device_init)->consumed ||
            device == nullptr) {
            h.violation("WdfDeviceCreate: no device-init of a device-add callback");
            return STATUS_INVALID_PARAMETER;
        }
        if (auto status = injected(FxCall::DeviceCreate)) return *status;
        auto created = std::make_unique<FxDevice>();
        if (created->apply(attributes) != STATUS_SUCCESS) {
            h.violation("WdfDeviceCreate: bad object attributes");
            return STATUS_INVALID_PARAMETER;
        }
        (*device_init)->consumed = true;
        *device_init = nullptr;
        *device = reinterpret_cast<WDFDEVICE>(created.get());
        // devices_ owns the device; its handle stays valid until delete_device erases it.
        h.devices_.push_back(std::move(created));
        return STATUS_SUCCESS;
    }

    static NTSTATUS DeviceCreateDeviceInterface(PWDF_DRIVER_GLOBALS globals, WDFDEVICE device,
                                                const GUID *class_guid,
                                                PCUNICODE_STRING reference) {
        FxHost &h = host();
        if (!check_globals(globals, "WdfDeviceCreateDeviceInterface")) {
            return STATUS_INVALID_PARAMETER;
        }
        FxDevice *d = find_device(device);
        if (d == nullptr || class_guid == nullptr) {
            h.violation("WdfDeviceCreateDeviceInterface: unknown device or no class");
            return STATUS_INVALID_PARAMETER;
        }
        if (auto status = injected(FxCall::DeviceCreateDeviceInterface)) return *status;
        // has_reference_string separates a null reference from an empty one, so both may be
        // registered for one class.
        InterfaceRecord record{*class_guid, reference != nullptr, {}};
        if (reference != nullptr) {
            // Length counts bytes and must be even and within MaximumLength: a Length of 6 copies
            // three UTF-16 units.
            if (reference->Length > reference->MaximumLength || reference->Length % 2 != 0 ||
                (reference->Length > 0 && reference->Buffer == nullptr)) {
                h.violation("WdfDeviceCreateDeviceInterface: malformed reference string");
                return STATUS_INVALID_PARAMETER;
            }
            for (size_t i = 0; i < reference->Length / 2u; ++i) {
                record.reference_string.push_back(static_cast<char16_t>(reference->Buffer[i]));
            }
        }
        // The same class with the same reference returns STATUS_OBJECT_NAME_COLLISION and adds
        // nothing.
        for (const auto &existing : d->interfaces) {
            if (memcmp(&existing.class_guid, class_guid, sizeof(GUID)) == 0 &&
                existing.has_reference_string == record.has_reference_string &&
                existing.reference_string == record.reference_string) {
                return STATUS_OBJECT_NAME_COLLISION;
            }
        }
        d->interfaces.push_back(record);
        return STATUS_SUCCESS;
    }

    static NTSTATUS IoQueueCreate(PWDF_DRIVER_GLOBALS globals, WDFDEVICE device,
                                  PWDF_IO_QUEUE_CONFIG config, PWDF_OBJECT_ATTRIBUTES attributes,
                                  WDFQUEUE *queue) {
        FxHost &h = host();
        if (!check_globals(globals, "WdfIoQueueCreate")) return STATUS_INVALID_PARAMETER;
        FxDevice *d = find_device(device);
        // The dispatch type must lie strictly between WdfIoQueueDispatchInvalid and
        // WdfIoQueueDispatchMax.
        if (d == nullptr || config == nullptr || config->Size != sizeof(WDF_IO_QUEUE_CONFIG) ||
            config->DispatchType <= WdfIoQueueDispatchInvalid ||
            config->DispatchType >= WdfIoQueueDispatchMax) {
            h.violation("WdfIoQueueCreate: unknown device or bad queue configuration");
            return STATUS_INVALID_PARAMETER;
        }
        // A second default queue is refused before an injected failure can be consumed.
        if (config->DefaultQueue && d->default_queue != nullptr) {
            h.violation("WdfIoQueueCreate: a second default queue");
            return STATUS_OBJECT_NAME_COLLISION;
        }
        if (auto status = injected(FxCall::IoQueueCreate)) return *status;
        auto created = std::make_unique<FxQueue>();
        if (created->apply(attributes) != STATUS_SUCCESS) {
            h.violation("WdfIoQueueCreate: bad object attributes");
            return STATUS_INVALID_PARAMETER;
        }
        created->config = *config;
        created->device = d;
        // default_queue is set only on success, so a failed create leaves the device able to make
        // one later.
        if (config->DefaultQueue) d->default_queue = created.get();
        if (queue != nullptr) *queue = reinterpret_cast<WDFQUEUE>(created.get());
        d->queues.push_back(std::move(created));
        return STATUS_SUCCESS;
    }

    // complete_calls counts every call, including refused ones, so a second completion of the same
    // request shows up both in the count and as a violation.
    static void RequestComplete(PWDF_DRIVER_GLOBALS globals, WDFREQUEST request, NTSTATUS status) {
        FxHost &h = host();
        if (!check_globals(globals, "WdfRequestComplete")) return;
        for (auto &r : h.requests_) {
            if (reinterpret_cast<WDFREQUEST>(r.get()) != request) continue;
            r->complete_calls++;
            if (!r->owned_by_driver) {
                h.violation("WdfRequestComplete: request not held by the driver");
                return;
            }
            r->owned_by_driver = false;
            r->completed = true;
            r->status = status;
            return;
        }
        h.violation("WdfRequestComplete: unknown request handle");
    }

    static void *ObjectGetTypedContextWorker(PWDF_DRIVER_GLOBALS globals, WDFOBJECT handle,
                                             PCWDF_OBJECT_CONTEXT_TYPE_INFO type) {
        FxHost &h = host();
        if (!check_globals(globals, "WdfObjectGetTypedContextWorker")) return nullptr;
        FxObject *object = find_object(handle);
        if (object == nullptr) {
            h.violation("WdfObjectGetTypedContextWorker: unknown handle");
            return nullptr;
        }
        if (object->context_type == nullptr || !same_type(object->context_type, type)) {
            h.violation("WdfObjectGetTypedContextWorker: the object has no context of this type");
            return nullptr;
        }
        // The pointer addresses the vector filled by apply, which nothing resizes afterwards, so
        // it stays valid until the object is deleted.
        return object->context.data();
    }

    static NTSTATUS BindVersion(const char *library, ULONG major, ULONG minor,
                                const WDFFUNCTIONS **functions, PWDF_DRIVER_GLOBALS *globals) {
        // Aggregate initialisation is positional, so this order must match the fields of
        // WDFFUNCTIONS.
        static const WDFFUNCTIONS table = {
            DriverCreate,
            DriverWdmGetDriverObject,
            DeviceCreate,
            DeviceCreateDeviceInterface,
            IoQueueCreate,
            RequestComplete,
            ObjectGetTypedContextWorker,
        };
        FxHost &h = host();
        // A wrong library name, a different major version or a minor above 33 is refused before
        // the output pointers are checked.
        if (library == nullptr || strcmp(library, WDF_LIBRARY_NAME) != 0 ||
            major != WDF_MAJOR_VERSION || minor > HOST_MAX_MINOR_VERSION) {
            return STATUS_REVISION_MISMATCH;
        }
        if (functions == nullptr || globals == nullptr) return STATUS_INVALID_PARAMETER;
        // The globals are reset on each bind; Driver stays null until DriverCreate succeeds.
        h.globals_ = WDF_DRIVER_GLOBALS{};
        snprintf(h.globals_.DriverName, sizeof(h.globals_.DriverName), "Vandrel");
        h.bound_ = true;
        *functions = &table;
        *globals = &h.globals_;
        return STATUS_SUCCESS;
    }

    static void UnbindVersion(PWDF_DRIVER_GLOBALS globals) {
        FxHost &h = host();
        // An unknown globals pointer is recorded, but teardown goes on anyway.
        if (globals != &h.globals_) h.violation("UnbindVersion: unknown driver globals");
        // A driver object created before a failing entry goes first, while its cleanup callback
        // can still reach the framework.
        while (!h.devices_.empty()) h.delete_device(h.devices_.back().get());
        if (h.driver_ != nullptr) h.delete_driver();
        // After this, check_globals refuses every table call until the next bind.
        h.bound_ = false;
    }

    static void *TraceRegister(const GUID *control, const char *provider) {
        FxHost &h = host();
        // Only one provider at a time; the handle returned is the address of provider_live_, which
        // unregistering and messages compare against.
        if (control == nullptr || provider == nullptr || h.provider_live_) {
            h.violation("trace provider registered twice or without a control GUID and name");
            return nullptr;
        }
        h.provider_live_ = true;
        h.provider_guid_ = *control;
        h.provider_name_ = provider;
        return &h.provider_live_;
    }

    static void TraceUnregister(void *provider) {
        FxHost &h = host();
        if (provider != &h.provider_live_ || !h.provider_live_) {
            h.violation("trace provider unregistered twice or unknown");
            return;
        }
        h.provider_live_ = false;
    }

    static void TraceMessage(void *provider, UCHAR level, ULONG flags, const char *function,
                             const char *text) {
        FxHost &h = host();
        if (provider != &h.provider_live_ || !h.provider_live_) {
            h.violation("trace message on a provider that is not registered");
            return;
        }
        // Null function or text pointers are stored as empty strings.
        h.traces_.push_back({level, flags, function ? function : "", text ? text : ""});
    }

    // Debug lines are only collected, for the caller of the host to read.
    static void DebugPrint(const char *text) { host().debug_lines_.push_back(text ? text : ""); }
};

namespace {

const WPP_TRACE_FUNCTIONS trace_functions = {
    sizeof(WPP_TRACE_FUNCTIONS),
    FxHost::Api::TraceRegister,
    FxHost::Api::TraceUnregister,
    FxHost::Api::TraceMessage,
};

// load passes this interface to the entry; its BindVersion gives the driver the function table and
// the globals.
const WDF_LOADER_INTERFACE loader_interface = {
    sizeof(WDF_LOADER_INTERFACE), FxHost::Api::BindVersion,
    FxHost::Api::UnbindVersion,   &trace_functions,
    FxHost::Api::DebugPrint,
};

}  // namespace

// g_host can point to only one host, so a second one aborts at once rather than sharing it.
FxHost::FxHost() {
    if (g_host != nullptr) {
        fprintf(stderr, "FxHost: a second host while one is active\n");
        abort();
    }
    g_host = this;
}

FxHost::~FxHost() {
    // Unloading before g_host is cleared lets the cleanup callbacks run while the Api functions
    // can still reach this host.
    if (loaded()) unload();
    g_host = nullptr;
}

void FxHost::violation(const std::string &what) {
    // Violations are recorded rather than thrown, so a run goes on and the list can be checked
    // afterwards.
    violations_.push_back(what);
}

void FxHost::inject_failure(FxCall call, NTSTATUS status) {
    // One pending failure per call kind; setting it again replaces the status.
    failures_[call] = status;
}

NTSTATUS FxHost::load(const std::string &path) {
    if (loaded()) {
        violation("load: an image is already loaded");
        return STATUS_INVALID_DEVICE_STATE;
    }
    // RTLD_NOW makes an unresolved symbol fail here rather than during a later call; RTLD_LOCAL
    // keeps the image's symbols from resolving other loads.
    library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) {
        const char *why = dlerror();
        debug_lines_.push_back(std::string("load: ") + (why ? why : path));
        return STATUS_UNSUCCESSFUL;
    }
    auto entry = reinterpret_cast<FX_DRIVER_ENTRY_UM *>(dlsym(library_, "FxDriverEntryUm"));
    if (entry == nullptr) {
        debug_lines_.push_back("load: the image exports no FxDriverEntryUm");
        dlclose(library_);
        library_ = nullptr;
        return STATUS_INVALID_PARAMETER;
    }

    // Each load gets a fresh driver object and a rebuilt registry path, so earlier pointers are
    // not reused.
    driver_object_ = std::make_unique<DRIVER_OBJECT>();
    registry_path_.assign(std::begin(REGISTRY_PATH), std::end(REGISTRY_PATH));
    registry_path_string_.Buffer = registry_path_.data();
    // For N characters plus the terminator, Length is 2N bytes and MaximumLength 2N + 2.
    registry_path_string_.Length = static_cast<USHORT>((registry_path_.size() - 1) * 2);
    registry_path_string_.MaximumLength = static_cast<USHORT>(registry_path_.size() * 2);

    // The entry takes a non-const pointer, hence the cast on the const table; the second argument
    // is null.
    NTSTATUS status = entry(const_cast<WDF_LOADER_INTERFACE *>(&loader_interface), nullptr,
                            driver_object_.get(), &registry_path_string_);
    if (!NT_SUCCESS(status)) {
        // An image whose entry failed is unloaded at once, with whatever it created.
        if (driver_ != nullptr) delete_driver();
        if (provider_live_) violation("trace provider left registered by a failed entry");
        if (bound_) violation("framework left bound by a failed entry");
        dlclose(library_);
        library_ = nullptr;
        driver_object_.reset();
        return status;
    }
    // A missing driver object is recorded, but the image stays loaded and the entry's status is
    // returned.
    if (driver_ == nullptr) violation("entry succeeded without creating the driver object");
    return status;
}

NTSTATUS FxHost::add_device() {
    if (driver_ == nullptr || driver_->config.EvtDriverDeviceAdd == nullptr) {
        violation("add_device: no driver object with a device-add callback");
        return STATUS_INVALID_DEVICE_STATE;
    }
    size_t before = devices_.size();
    // Each add gets its own init on the stack, which DeviceCreate marks consumed.
    WDFDEVICE_INIT init{false};
    NTSTATUS status = driver_->config.EvtDriverDeviceAdd(globals_.Driver, &init);
    if (!NT_SUCCESS(status)) {
        // The framework deletes the device whose add failed.
        while (devices_.size() > before) delete_device(devices_.back().get());
        return status;
    }
    // A successful add must have made exactly one device.
    if (devices_.size() != before + 1) violation("device add succeeded without one new device");
    return status;
}

FxRequest *FxHost::present_device_control(ULONG code, size_t input_length, size_t output_length) {
    auto request = std::make_unique<FxRequest>();
    request->io_control_code = code;
    // Both buffers are filled with fixed bytes, input and output differing, only to size them.
    request->input.assign(input_length, 0x5A);
    request->output.assign(output_length, 0xA5);
    FxRequest *r = request.get();
    requests_.push_back(std::move(request));

    // Only the newest device's default queue receives requests.
    FxQueue *queue = devices_.empty() ? nullptr : devices_.back()->default_queue;
    if (queue == nullptr || queue->config.EvtIoDeviceControl == nullptr) {
        // Nobody takes device-control requests: the framework refuses them itself.
        r->completed = true;
        // Such a request is completed at once, is never held by the driver, and no callback runs.
        r->status = STATUS_INVALID_DEVICE_REQUEST;
        return r;
    }
    r->queue = queue;
    r->owned_by_driver = true;
    // The driver callback takes the output length before the input length; it may complete the
    // request or keep holding it.
    queue->config.EvtIoDeviceControl(reinterpret_cast<WDFQUEUE>(queue),
                                     reinterpret_cast<WDFREQUEST>(r), output_length, input_length,
                                     code);
    return r;
}

// Makes a request the driver holds without any callback running, ready for stop_queue or device
// deletion to act on.
FxRequest *FxHost::hold_request(ULONG code, size_t input_length, size_t output_length) {
    FxQueue *queue = devices_.empty() ? nullptr : devices_.back()->default_queue;
    if (queue == nullptr) {
        violation("hold_request: no default queue");
        return nullptr;
    }
    auto request = std::make_unique<FxRequest>();
    request->io_control_code = code;
    request->input.assign(input_length, 0x5A);
    request->output.assign(output_length, 0xA5);
    request->queue = queue;
    request->owned_by_driver = true;
    requests_.push_back(std::move(request));
    return requests_.back().get();
}

void FxHost::stop_queue(ULONG action_flags) {
    if (devices_.empty()) return;
    for (auto &q : devices_.back()->queues) {
        for (auto &r : requests_) {
            // Only requests still held on this queue, and only queues with an EvtIoStop callback,
            // are notified; each notice is counted.
            if (r->queue != q.get() || !r->owned_by_driver) continue;
            if (q->config.EvtIoStop == nullptr) continue;
            r->stop_notifications++;
            q->config.EvtIoStop(reinterpret_cast<WDFQUEUE>(q.get()),
                                reinterpret_cast<WDFREQUEST>(r.get()), action_flags);
        }
    }
}

// The order matters: held requests are cancelled, queue pointers are cleared so that no later call
// reaches a freed queue, queue cleanups run before the device's own, and erase then frees the
// device with its queues.
void FxHost::delete_device(FxDevice *device) {
    // Requests still held on its queues are cancelled by the framework.
    for (auto &r : requests_) {
        if (r->owned_by_driver && r->queue != nullptr && r->queue->device == device) {
            r->owned_by_driver = false;
            r->completed = true;
            r->status = STATUS_CANCELLED;
        }
        if (r->queue != nullptr && r->queue->device == device) r->queue = nullptr;
    }
    for (auto &q : device->queues) {
        if (q->cleanup) q->cleanup(reinterpret_cast<WDFOBJECT>(q.get()));
    }
    if (device->cleanup) device->cleanup(reinterpret_cast<WDFOBJECT>(device));
    devices_.erase(std::remove_if(devices_.begin(), devices_.end(),
                                  [device](const auto &d) { return d.get() == device; }),
                   devices_.end());
}

void FxHost::delete_driver() {
    FxDriver *driver = driver_;
    // The cleanup runs while driver_ and globals_.Driver are still set, so the driver's cleanup
    // can still call WdfDriverWdmGetDriverObject.
    if (driver->cleanup) driver->cleanup(reinterpret_cast<WDFOBJECT>(driver));
    driver_ = nullptr;
    // Clearing the handle makes later calls with the old driver handle fail.
    globals_.Driver = nullptr;
    delete driver;
}

void FxHost::unload() {
    if (!loaded()) return;
    while (!devices_.empty()) delete_device(devices_.back().get());
    if (driver_ != nullptr) delete_driver();
    if (provider_live_) violation("trace provider left registered after unload");
    bound_ = false;
    dlclose(library_);
    library_ = nullptr;
    driver_object_.reset();
}

std::vector<InterfaceRecord> FxHost::interfaces() const {
    std::vector<InterfaceRecord> all;
    for (const auto &d : devices_)
        all.insert(all.end(), d->interfaces.begin(), d->interfaces.end());
    return all;
}

std::optional<WDF_IO_QUEUE_CONFIG> FxHost::default_queue_config() const {
    if (devices_.empty() || devices_.back()->default_queue == nullptr) return std::nullopt;
    // A copy of the newest device's default queue configuration, or nothing when no such queue
    // exists.
    return devices_.back()->default_queue->config;
}

std::string FxHost::device_context_name() const {
    if (devices_.empty() || devices_.back()->context_type == nullptr) return {};
    const char *name = devices_.back()->context_type->ContextName;
    // Empty when the newest device has no context type or no name.
    return name ? name : "";
}

std::vector<uint8_t> FxHost::device_context() const {
    if (devices_.empty()) return {};
    // A copy of the context bytes, so the caller cannot change the device's own context.
    return devices_.back()->context;
}

void *FxHost::symbol(const char *name) const {
    // Looks a symbol up in the loaded image; null when no image is loaded.
    return library_ ? dlsym(library_, name) : nullptr;
}

}  // namespace fx
