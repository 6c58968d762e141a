// Vandrel in the framework host: entry, device, interface, queue, requests, stop, failures and
// cleanup, seen from the framework's side and through the driver's traces.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "driver/fx/fx_host.h"

namespace {

using fx::FxCall;
using fx::FxHost;
using fx::TraceRecord;

constexpr unsigned TRACE_DRIVER = 0x1;
constexpr unsigned TRACE_QUEUE = 0x2;
constexpr const char *INTERFACE_CLASS = "{01E95A9A-E11F-4B29-98EC-67C0B2E53EF3}";
constexpr const char *CONTROL_GUID = "{8606D0A1-33D0-4A3E-B2CF-7CBD9C863519}";

std::string hex(unsigned value) {
    char text[16];
    snprintf(text, sizeof(text), "%08X", value);
    return text;
}

std::string pointer(const void *p) {
    char text[32];
    snprintf(text, sizeof(text), "%p", p);
    return text;
}

std::vector<TraceRecord> at_level(const FxHost &host, unsigned level) {
    std::vector<TraceRecord> found;
    for (const auto &t : host.traces()) {
        if (t.level == level) found.push_back(t);
    }
    return found;
}

class VandrelTest : public ::testing::Test {
  protected:
    void TearDown() override {
        host.unload();
        EXPECT_FALSE(host.tracing()) << "tracing still running after unload";
        EXPECT_TRUE(host.violations().empty()) << host.violations().front();
    }

    FxHost host;
};

TEST_F(VandrelTest, EntryBindsStartsTracingAndCreatesTheDriver) {
    ASSERT_EQ(host.load(VANDREL_IMAGE), STATUS_SUCCESS);
    EXPECT_TRUE(host.bound());
    EXPECT_TRUE(host.tracing());
    ASSERT_TRUE(host.provider_guid().has_value());
    EXPECT_EQ(fx::guid_string(*host.provider_guid()), CONTROL_GUID);
    EXPECT_EQ(host.provider_name(), "UMDF Driver");

    ASSERT_EQ(host.traces().size(), 2u);
    for (const auto &t : host.traces()) {
        EXPECT_EQ(t.level, 4u);
        EXPECT_EQ(t.flags, TRACE_DRIVER);
        EXPECT_EQ(t.function, "DriverEntry");
    }
    EXPECT_EQ(host.traces()[0].text, "entry");
    EXPECT_EQ(host.traces()[1].text, "exit");

    ASSERT_EQ(host.debug_lines().size(), 1u);
    EXPECT_EQ(host.debug_lines()[0], "FxDriverEntryUm: DriverEntry status 00000000\n");

    // The image exports its entry stub and keeps everything else to itself.
    EXPECT_NE(host.symbol("FxDriverEntryUm"), nullptr);
    for (const char *hidden : {"DriverEntry", "VandrelEvtDeviceAdd", "WdfFunctions",
                               "GUID_DEVINTERFACE_Vandrel", "WppTraceMessage"}) {
        EXPECT_EQ(host.symbol(hidden), nullptr) << hidden;
    }
}

TEST_F(VandrelTest, DeviceAddRegistersTheInterfaceAndTheDefaultQueue) {
    ASSERT_EQ(host.load(VANDREL_IMAGE), STATUS_SUCCESS);
    ASSERT_EQ(host.add_device(), STATUS_SUCCESS);
    EXPECT_EQ(host.device_count(), 1u);

    auto interfaces = host.interfaces();
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_EQ(fx::guid_string(interfaces[0].class_guid), INTERFACE_CLASS);
    EXPECT_FALSE(interfaces[0].has_reference_string);

    EXPECT_EQ(host.device_context_name(), "DEVICE_CONTEXT");
    EXPECT_EQ(host.device_context(), std::vector<uint8_t>(4, 0));

    auto config = host.default_queue_config();
    ASSERT_TRUE(config.has_value());
    EXPECT_TRUE(config->DefaultQueue);
    EXPECT_EQ(config->DispatchType, WdfIoQueueDispatchParallel);
    EXPECT_EQ(config->PowerManaged, WdfUseDefault);
    EXPECT_FALSE(config->AllowZeroLengthRequests);
    EXPECT_EQ(config->Settings.Parallel.NumberOfPresentedRequests,
              WDF_IO_QUEUE_UNLIMITED_PRESENTED);
    EXPECT_NE(config->EvtIoDeviceControl, nullptr);
    EXPECT_NE(config->EvtIoStop, nullptr);
    EXPECT_EQ(config->EvtIoRead, nullptr);
    EXPECT_EQ(config->EvtIoWrite, nullptr);

    // Entry and exit of the device-add callback, at information level under the driver flag.
    std::vector<std::string> add_traces;
    for (const auto &t : host.traces()) {
        if (t.function != "VandrelEvtDeviceAdd") continue;
        EXPECT_EQ(t.level, 4u);
        EXPECT_EQ(t.flags, TRACE_DRIVER);
        add_traces.push_back(t.text);
    }
    EXPECT_EQ(add_traces, (std::vector<std::string>{"entry", "exit status 00000000"}));
    EXPECT_TRUE(at_level(host, 2).empty());
}

TEST_F(VandrelTest, EveryDeviceControlCompletesAtOnceWithSuccessAndNoData) {
    ASSERT_EQ(host.load(VANDREL_IMAGE), STATUS_SUCCESS);
    ASSERT_EQ(host.add_device(), STATUS_SUCCESS);

    struct Case {
        ULONG code;
        size_t input;
        size_t output;
    };
    const Case cases[] = {
        {0x00000000, 0, 0},     {0x00222000, 16, 16}, {0x00222004, 0, 4096},
        {0x0022E00B, 65536, 0}, {0x80002000, 1, 1},   {0xFFFFFFFF, 300000, 300000},
        {0x00070000, 24, 0},  // a storage-class code: still nothing but success
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(hex(c.code));
        size_t traces_before = host.traces().size();
        fx::FxRequest *r = host.present_device_control(c.code, c.input, c.output);
        ASSERT_NE(r, nullptr);
        EXPECT_TRUE(r->completed);
        EXPECT_EQ(r->complete_calls, 1);
        EXPECT_EQ(r->status, STATUS_SUCCESS);
        EXPECT_EQ(r->information, 0u);
        EXPECT_FALSE(r->owned_by_driver);
        // Nothing is written to the caller's buffer.
        EXPECT_EQ(r->output, std::vector<uint8_t>(c.output, 0xA5));

        ASSERT_EQ(host.traces().size(), traces_before + 1);
        const TraceRecord &t = host.traces().back();
        EXPECT_EQ(t.level, 4u);
        EXPECT_EQ(t.flags, TRACE_QUEUE);
        EXPECT_EQ(t.function, "VandrelEvtIoDeviceControl");
        EXPECT_NE(t.text.find(pointer(r)), std::string::npos) << t.text;
        EXPECT_NE(t.text.find("OutputBufferLength " + std::to_string(c.output)), std::string::npos)
            << t.text;
        EXPECT_NE(t.text.find("InputBufferLength " + std::to_string(c.input)), std::string::npos)
            << t.text;
        EXPECT_NE(t.text.find("0x" + hex(c.code)), std::string::npos) << t.text;
    }
}

TEST_F(VandrelTest, StopNotificationLeavesTheRequestAlone) {
    ASSERT_EQ(host.load(VANDREL_IMAGE), STATUS_SUCCESS);
    ASSERT_EQ(host.add_device(), STATUS_SUCCESS);

    const ULONG flags[] = {WdfRequestStopActionSuspend, WdfRequestStopActionPurge,
                           WdfRequestStopActionSuspend | WdfRequestStopRequestCancelable};
    fx::FxRequest *held = host.hold_request(0x00222000, 8, 8);
    ASSERT_NE(held, nullptr);
    for (ULONG f : flags) {
        SCOPED_TRACE(hex(f));
        size_t traces_before = host.traces().size();
        host.stop_queue(f);

        EXPECT_FALSE(held->completed);
        EXPECT_EQ(held->complete_calls, 0);
        EXPECT_TRUE(held->owned_by_driver);
        EXPECT_EQ(held->status, STATUS_PENDING);
        EXPECT_EQ(held->output, std::vector<uint8_t>(8, 0xA5));

        ASSERT_EQ(host.traces().size(), traces_before + 1);
        const TraceRecord &t = host.traces().back();
        EXPECT_EQ(t.level, 4u);
        EXPECT_EQ(t.flags, TRACE_QUEUE);
        EXPECT_EQ(t.function, "VandrelEvtIoStop");
        EXPECT_NE(t.text.find(pointer(held)), std::string::npos) << t.text;
        EXPECT_NE(t.text.find("0x" + hex(f)), std::string::npos) << t.text;
    }
    EXPECT_EQ(held->stop_notifications, 3);

    // Requests the driver finished are not its to be told about.
    fx::FxRequest *done = host.present_device_control(0x00222000, 0, 0);
    host.stop_queue(WdfRequestStopActionPurge);
    EXPECT_EQ(done->stop_notifications, 0);
}

struct FailureCase {
    FxCall call;
    NTSTATUS status;
    const char *text;
    unsigned flag;
};

void PrintTo(const FailureCase &c, std::ostream *os) {
    *os << c.text << " fails with " << hex(static_cast<unsigned>(c.status));
}

class VandrelFailureTest : public VandrelTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(VandrelFailureTest, FailureIsReturnedAndTracedAsAnError) {
    const FailureCase &c = GetParam();
    const std::string status_text = hex(static_cast<unsigned>(c.status));
    host.inject_failure(c.call, c.status);

    if (c.call == FxCall::DriverCreate) {
        EXPECT_EQ(host.load(VANDREL_IMAGE), c.status);
        // Nothing stays behind: tracing stopped, framework unbound, image unloaded.
        EXPECT_FALSE(host.tracing());
        EXPECT_FALSE(host.bound());
        EXPECT_FALSE(host.loaded());
        ASSERT_FALSE(host.debug_lines().empty());
        EXPECT_EQ(host.debug_lines().back(),
                  "FxDriverEntryUm: DriverEntry status " + status_text + "\n");
        // The failure is the last thing traced: no "exit" after it.
        ASSERT_FALSE(host.traces().empty());
        EXPECT_EQ(host.traces().back().level, 2u);
    } else {
        ASSERT_EQ(host.load(VANDREL_IMAGE), STATUS_SUCCESS);
        EXPECT_EQ(host.add_device(), c.status);
        EXPECT_EQ(host.device_count(), 0u);
        EXPECT_TRUE(host.interfaces().empty());
        EXPECT_TRUE(host.tracing());
        // The device-add callback still reports its exit, with the status.
        EXPECT_EQ(host.traces().back().text, "exit status " + status_text);
    }

    auto errors = at_level(host, 2);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].flags, c.flag);
    EXPECT_EQ(errors[0].text, std::string(c.text) + " failed status " + status_text);

    // A device added after a failed one comes up whole.
    if (c.call != FxCall::DriverCreate) {
        EXPECT_EQ(host.add_device(), STATUS_SUCCESS);
        EXPECT_EQ(host.interfaces().size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    EachCreation, VandrelFailureTest,
    ::testing::Values(FailureCase{FxCall::DriverCreate, STATUS_INSUFFICIENT_RESOURCES,
                                  "WdfDriverCreate", TRACE_DRIVER},
                      FailureCase{FxCall::DriverCreate, STATUS_REVISION_MISMATCH, "WdfDriverCreate",
                                  TRACE_DRIVER},
                      FailureCase{FxCall::DeviceCreate, STATUS_INSUFFICIENT_RESOURCES,
                                  "WdfDeviceCreate", TRACE_DRIVER},
                      FailureCase{FxCall::DeviceCreateDeviceInterface, STATUS_OBJECT_NAME_COLLISION,
                                  "WdfDeviceCreateDeviceInterface", TRACE_DRIVER},
                      FailureCase{FxCall::IoQueueCreate, STATUS_INSUFFICIENT_RESOURCES,
                                  "WdfIoQueueCreate", TRACE_QUEUE},
                      FailureCase{FxCall::IoQueueCreate, STATUS_INVALID_DEVICE_STATE,
                                  "WdfIoQueueCreate", TRACE_QUEUE}));

TEST_F(VandrelTest, UnloadRunsTheCleanupCallbackWhichStopsTracing) {
    ASSERT_EQ(host.load(VANDREL_IMAGE), STATUS_SUCCESS);
    ASSERT_EQ(host.add_device(), STATUS_SUCCESS);
    host.present_device_control(0x00222000, 4, 4);
    host.unload();

    EXPECT_FALSE(host.loaded());
    EXPECT_FALSE(host.tracing());
    const TraceRecord &last = host.traces().back();
    EXPECT_EQ(last.function, "VandrelEvtDriverContextCleanup");
    EXPECT_EQ(last.level, 4u);
    EXPECT_EQ(last.flags, TRACE_DRIVER);

    // The image loads again from scratch, as after a reboot of the driver host.
    ASSERT_EQ(host.load(VANDREL_IMAGE), STATUS_SUCCESS);
    EXPECT_TRUE(host.tracing());
    ASSERT_EQ(host.add_device(), STATUS_SUCCESS);
    EXPECT_EQ(host.present_device_control(1, 0, 0)->status, STATUS_SUCCESS);
}

}  // namespace
