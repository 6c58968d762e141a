// A small host that plays the framework for a driver built against umdf.h: it loads the driver
// image, binds it, adds a device, presents requests to its queues, stops them, and unloads it,
// recording the trace messages and anything the driver did against the framework's rules.
// One host is active at a time (the framework's function table has no context pointer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/fx/umdf.h"

namespace fx {

// Framework calls whose failure a test can inject.
enum class FxCall { DriverCreate, DeviceCreate, DeviceCreateDeviceInterface, IoQueueCreate };

struct TraceRecord {
    unsigned level;
    unsigned flags;
    std::string function;
    std::string text;
};

struct InterfaceRecord {
    GUID class_guid;
    bool has_reference_string;
    std::u16string reference_string;
};

// A request as the host sees it: what was presented and what the driver did with it.
struct FxRequest {
    ULONG io_control_code = 0;
    std::vector<uint8_t> input;
    std::vector<uint8_t> output;
    bool owned_by_driver = false;  // presented and not yet completed
    bool completed = false;
    int complete_calls = 0;
    NTSTATUS status = STATUS_PENDING;  // until someone completes it
    size_t information = 0;
    int stop_notifications = 0;
    struct FxQueue *queue = nullptr;
};

struct FxQueue;
struct FxDevice;

class FxHost {
  public:
    FxHost();
    ~FxHost();
    FxHost(const FxHost &) = delete;
    FxHost &operator=(const FxHost &) = delete;

    // The next call of this kind fails with `status` (once).
    void inject_failure(FxCall call, NTSTATUS status);

    // Loads the image and runs its FxDriverEntryUm. A failed entry leaves nothing loaded.
    NTSTATUS load(const std::string &path);
    // Adds one device: runs the driver's device-add callback. A failed add deletes what the
    // driver created for it.
    NTSTATUS add_device();
    // Presents a device-control request to the default queue of the last added device.
    FxRequest *present_device_control(ULONG code, size_t input_length, size_t output_length);
    // A request the driver holds, as if its callback had kept it: only a stop reaches it.
    FxRequest *hold_request(ULONG code, size_t input_length, size_t output_length);
    // Tells the driver about every request it holds on the queues of the last device.
    void stop_queue(ULONG action_flags);
    // Deletes the devices, then the driver object, then unloads the image.
    void unload();

    bool loaded() const { return library_ != nullptr; }
    bool bound() const { return bound_; }
    bool tracing() const { return provider_live_; }
    const std::vector<TraceRecord> &traces() const { return traces_; }
    const std::vector<std::string> &debug_lines() const { return debug_lines_; }
    // Breaches of the framework's rules seen so far (double completion, unknown handles, ...).
    const std::vector<std::string> &violations() const { return violations_; }
    std::optional<GUID> provider_guid() const { return provider_guid_; }
    std::string provider_name() const { return provider_name_; }
    size_t device_count() const { return devices_.size(); }
    std::vector<InterfaceRecord> interfaces() const;
    // The default queue's configuration as the driver gave it, when there is one.
    std::optional<WDF_IO_QUEUE_CONFIG> default_queue_config() const;
    // The last device's context: its type name and its bytes.
    std::string device_context_name() const;
    std::vector<uint8_t> device_context() const;
    // Looks a symbol of the loaded image up (to check what it exports).
    void *symbol(const char *name) const;

    // Entry points of the function table and the loader interface.
    struct Api;

  private:
    friend struct Api;
    void violation(const std::string &what);
    void delete_device(FxDevice *device);
    void delete_driver();

    void *library_ = nullptr;
    bool bound_ = false;
    WDF_DRIVER_GLOBALS globals_{};
    std::unique_ptr<DRIVER_OBJECT> driver_object_;
    std::vector<WCHAR> registry_path_;
    UNICODE_STRING registry_path_string_{};
    struct FxDriver *driver_ = nullptr;
    std::vector<std::unique_ptr<FxDevice>> devices_;
    std::vector<std::unique_ptr<FxRequest>> requests_;
    std::map<FxCall, NTSTATUS> failures_;

    bool provider_live_ = false;
    std::optional<GUID> provider_guid_;
    std::string provider_name_;
    std::vector<TraceRecord> traces_;
    std::vector<std::string> debug_lines_;
    std::vector<std::string> violations_;
};

// "{01E95A9A-E11F-4B29-98EC-67C0B2E53EF3}"
std::string guid_string(const GUID &guid);

}  // namespace fx
