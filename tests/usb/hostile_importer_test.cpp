// A hostile USB/IP importer against the real device behind the export
// server: floods of bad requests, bad URBs and bad handshakes leave a few
// log lines and a count, and a good importer is served afterwards.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/os/os_time.h"
#include "usb/usb_pdu.h"
#include "usb/vbus_usbip.h"
#include "usb_test_util.h"
#include "vbus_test_client.h"

namespace {

constexpr int SUMMARY_WAIT_MS = 5000;

vbus_pdu_header control_in(uint32_t seq, uint8_t request, uint16_t value, uint16_t length) {
    vbus_pdu_header h = submit_header(seq, VBUS_DIR_IN, 0, length);
    const uint8_t setup[8] = {
        0x80, request, static_cast<uint8_t>(value),  static_cast<uint8_t>(value >> 8),
        0,    0,       static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
    memcpy(h.setup, setup, sizeof setup);
    return h;
}

class HostileImporter : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(0, duvo_event_bus_init(&send_, &recv_));
        dev_.event_socket = send_;
        ASSERT_EQ(0, usb_device_set_identity(&dev_, "desk phone", 0x1234, 0x0042, 0x0105));
        dev_.driver = vbus_usbip_create("127.0.0.1", 0);
        ASSERT_EQ(0, dev_.driver->open());
        port_ = vbus_usbip_local_port(dev_.driver.get());
        ASSERT_EQ(0, usb_device_build_descriptors(&dev_));
        vbus_device_summary summary;
        ASSERT_EQ(0, usb_fill_device_summary(&dev_, &summary));
        dev_.plugin_info.port = 1;
        ASSERT_EQ(0, dev_.driver->plug_in(dev_.plugin_info, summary));
        dev_.int_queue.restart(nullptr);
        dev_.cp_cache_list.restart(&dev_.cp_ticking);
        dev_.pb_cache_list.restart(&dev_.pb_ticking);
        ASSERT_EQ(0, usb_request_loop_start(&dev_));
    }
    void TearDown() override {
        usb_request_loop_stop(&dev_);
        if (dev_.driver) dev_.driver->close();
        duvo_event_bus_close(send_, recv_);
    }

    int lines_with(const std::string &part) { return logs_.count(part); }
    // The first line holding both parts, "" when none does.
    std::string line_with(const std::string &a, const std::string &b) {
        for (const std::string &l : logs_.lines())
            if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) return l;
        return "";
    }
    // The line that tells of all n refusals of a kind: its summary, waited
    // for (or, when the last refusal happened to be written, that line).
    std::string total_line(const std::string &summary, const std::string &line, int n) {
        const std::string total = "(" + std::to_string(n) + " so far)";
        uint64_t until = os_mono_ms() + SUMMARY_WAIT_MS;
        for (;;) {
            std::string s = line_with(summary + ": ", total);
            if (s.empty()) s = line_with(line, total);
            if (!s.empty() || os_mono_ms() >= until) return s;
            os_sleep_ms(20);
        }
    }
    // The most lines a limiter may write for events spread over elapsed_ms:
    // the first, one per second after it, and the summary.
    static int bound(uint64_t elapsed_ms) { return static_cast<int>(elapsed_ms / 1000) + 2; }

    // A good importer still enumerates the device.
    void good_importer_is_served() {
        raw_client good;
        ASSERT_EQ(0, good.import(port_, "1-1"));
        ASSERT_TRUE(good.submit(control_in(1, 6, 0x0100, 18)));
        raw_reply r;
        ASSERT_TRUE(good.reply(&r, true));
        EXPECT_EQ(1u, r.hdr.seqnum);
        EXPECT_EQ(0u, r.hdr.flags_status);
        ASSERT_EQ(18u, r.data.size());
        EXPECT_EQ(0x12, r.data[0]);
        EXPECT_EQ(0x01, r.data[1]);
    }

    LogCapture logs_;
    vusb_handle dev_;
    int send_ = -1, recv_ = -1, port_ = 0;
};

TEST_F(HostileImporter, FloodOfBadRequestsLeavesAFewLinesAndTheirCount) {
    constexpr int kPerKind = 300;
    struct kind {
        const char *name;
        vbus_pdu_header hdr;
        int32_t status;
        const char *line;     // the refusal's own line
        const char *summary;  // what its summary line starts with
    } kinds[] = {
        {"IN on the playback endpoint", submit_header(0, VBUS_DIR_IN, 1, 32), VUSB_STATUS_STALL,
         "refused: IN transfer on an OUT endpoint", "usb: pdus in the wrong direction refused"},
        {"IN buffer above the cap",
         submit_header(0, VBUS_DIR_IN, 2, static_cast<uint32_t>(VBUS_MAX_PAYLOAD + 1)),
         VUSB_STATUS_MALFORMED, "refused: length above cap", "usb: malformed pdus refused"},
        {"endpoint the device lacks", submit_header(0, VBUS_DIR_IN, 5, 8), VUSB_STATUS_OK,
         "DEV: Unknown ep: 5", "usb: pdus for an unknown endpoint"},
    };
    raw_client bad;
    ASSERT_EQ(0, bad.import(port_, "1-1"));
    const uint64_t start = os_mono_ms();
    uint32_t seq = 1;
    for (int i = 0; i < kPerKind; i++) {
        for (kind &k : kinds) {
            k.hdr.seqnum = seq++;
            ASSERT_TRUE(bad.submit(k.hdr)) << k.name;
            raw_reply r;
            ASSERT_TRUE(bad.reply(&r, true)) << k.name;
            ASSERT_EQ(k.hdr.seqnum, r.hdr.seqnum) << k.name;
            ASSERT_EQ(static_cast<uint32_t>(k.status), r.hdr.flags_status) << k.name;
        }
    }
    const uint64_t elapsed = os_mono_ms() - start;
    bad.close();

    for (const kind &k : kinds) {
        SCOPED_TRACE(k.name);
        // Every refusal is counted, in the summary that ends the flood.
        EXPECT_FALSE(total_line(k.summary, k.line, kPerKind).empty());
        int lines = lines_with(k.line);
        EXPECT_GE(lines, 1);
        EXPECT_LE(lines + 1, bound(elapsed)) << lines << " lines in " << elapsed << " ms";
    }
    good_importer_is_served();
}

TEST_F(HostileImporter, FloodsOfBadUrbsAndHandshakesLeaveAFewLinesAndTheirCount) {
    constexpr int kConnections = 40;
    struct flood {
        const char *name;
        std::function<void(raw_client &)> send;
        const char *line;
        const char *summary;
    } floods[] = {
        {"URB with an unknown command",
         [this](raw_client &c) {
             ASSERT_EQ(0, c.import(port_, "1-1"));
             vbus_pdu_header h = submit_header(1, VBUS_DIR_IN, 0, 8);
             h.command = 7;
             ASSERT_TRUE(c.submit(h));
         },
         "vbus: unknown command 7 in URB header", "vbus: URB headers with an unknown command"},
        {"handshake in another protocol version",
         [this](raw_client &c) {
             ASSERT_TRUE(c.connect_to(port_));
             uint8_t req[USBIP_OP_COMMON_SIZE];
             usbip_encode_op_common({0x0106, USBIP_OP_REQ_DEVLIST, 0}, req);
             ASSERT_TRUE(c.send_bytes(req, sizeof req));
         },
         "speaks protocol version 0106", "usbip: requests in another protocol version"},
    };
    for (const flood &f : floods) {
        SCOPED_TRACE(f.name);
        const uint64_t start = os_mono_ms();
        for (int i = 0; i < kConnections; i++) {
            raw_client c;
            f.send(c);
            // The server drops the connection: the next one may come.
            ASSERT_TRUE(c.peer_closed());
        }
        const uint64_t elapsed = os_mono_ms() - start;
        EXPECT_FALSE(total_line(f.summary, f.line, kConnections).empty());
        int lines = lines_with(f.line);
        EXPECT_GE(lines, 1);
        EXPECT_LE(lines + 1, bound(elapsed)) << lines << " lines in " << elapsed << " ms";
    }
    good_importer_is_served();
}

}  // namespace
