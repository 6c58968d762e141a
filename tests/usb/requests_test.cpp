/*
 * Hands single PDUs to the device through usb_dispatch_pdu, either via the fixture's handle_one or
 * directly. It checks the reply the fake bus records, the log lines, the events posted toward the
 * phone and the contents of the three request queues. Control requests cover standard descriptors
 * and status, HID reports, audio mute and volume, and SET_INTERFACE with its media hook. Streaming
 * and interrupt transfers are checked to be queued, unlinked, refused when malformed, or answered
 * with an error when their queue is full. Hooks are swapped in per test through dev_.hooks, some
 * of them recording into file-scope globals.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus/duvo_cmd.h"
#include "usb/usb_hid_control.h"
#include "usb/usb_pdu.h"
#include "usb/usb_volume.h"
#include "usb_test_util.h"

namespace {

using Requests = device_fixture;

// bmRequestType holds direction in bit 7, type in bits 5–6 and recipient in bits 0–4. So 0xA1 is
// class, interface, IN, and 0x21 is the same with OUT.
constexpr uint8_t kStdIn = 0x80, kStdOut = 0x00, kClassIfIn = 0xA1, kClassIfOut = 0x21;

// Lets a brace list become a vector inside the aggregate case tables.
std::vector<uint8_t> bytes(std::initializer_list<uint8_t> b) {
    return b;
}

// Each reply is the descriptor cut to the smaller of wLength and the host buffer. The whole
// configuration is 232 bytes (0xE8 in its total-length field), so wLength 100 gives 100 and a
// 64-byte buffer gives 64. The qualifier request succeeds with no data.
TEST_F(Requests, GetDescriptorAnswersWithinBothLimits) {
    struct {
        const char *what;
        uint16_t wValue, wLength;
        int buffer;  // -1: same as wLength
        size_t len;
        std::vector<uint8_t> head;  // first bytes of the reply
    } cases[] = {
        {"device", 0x0100, 64, -1, 18, bytes({0x12, 0x01, 0x10, 0x01})},
        {"config header", 0x0200, 9, -1, 9, bytes({0x09, 0x02, 0xE8, 0x00, 0x04})},
        {"config whole", 0x0200, 255, -1, 232, bytes({0x09, 0x02, 0xE8, 0x00})},
        {"config cut to wLength", 0x0200, 100, -1, 100, bytes({0x09, 0x02})},
        {"config cut to buffer", 0x0200, 255, 64, 64, bytes({0x09, 0x02})},
        {"languages probe", 0x0300, 4, -1, 4, bytes({0x04, 0x03, 0x09, 0x04})},
        {"languages", 0x0300, 255, -1, 4, bytes({0x04, 0x03, 0x09, 0x04})},
        {"serial", 0x0303, 255, -1, 26, bytes({26, 0x03, '6', 0, '4', 0})},
        {"function name", 0x0304, 255, -1, 54, bytes({54, 0x03, 'M', 0})},
        {"function name cut to wLength", 0x0304, 2, -1, 2, bytes({54, 0x03})},
        {"function name cut to buffer", 0x0304, 255, 16, 16, bytes({54, 0x03, 'M', 0})},
        {"uc string", 0x0321, 255, -1, 36, bytes({36, 0x03, 'U', 0})},
        {"qualifier type", 0x0600, 10, -1, 0, {}},
    };
    uint32_t seq = 1;
    for (auto &c : cases) {
        fake_reply r =
            handle_one(control_pdu(seq, kStdIn, 6, c.wValue, 0, c.wLength, {}, c.buffer));
        EXPECT_EQ(VBUS_RET_SUBMIT, r.hdr.command) << c.what;
        EXPECT_EQ(seq, r.hdr.seqnum) << c.what;
        EXPECT_EQ(0, r.status()) << c.what;
        EXPECT_EQ(c.len, r.payload.size()) << c.what;
        // The header's length must agree with the payload actually sent.
        EXPECT_EQ(c.len, r.hdr.length) << c.what;
        // Asserted first so that the slice below stays inside the payload.
        ASSERT_GE(r.payload.size(), c.head.size()) << c.what;
        EXPECT_EQ(c.head,
                  std::vector<uint8_t>(r.payload.begin(), r.payload.begin() + c.head.size()))
            << c.what;
        seq++;
    }
}

TEST_F(Requests, MissingStringIsStalled) {
    // Presence report 22 fills the fields that follow the string table, so a
    // read past its end would find a non-null word there.
    dev_.hooks.hid_set_report = usb_hid_set_report;
    // SET_REPORT on interface 3 with wValue 0x0216: report type 2 in the high byte and report ID
    // 0x16 in the low byte.
    fake_reply presence = handle_one(control_pdu(30, kClassIfOut, 9, 0x0216, 3, 3, {0x16, 1, 1}));
    EXPECT_EQ(0, presence.status());
    // String indices with no string, up to 255. Each must stall with no data.
    for (uint16_t index : {5, 7, 32, 200, 254, 255}) {
        // Seqnum 40 + index ties each reply to its index. 0x0409 in wIndex is the language ID.
        fake_reply r = handle_one(control_pdu(40 + index, kStdIn, 6, 0x0300 | index, 0x0409, 255));
        EXPECT_EQ(40u + index, r.hdr.seqnum);
        EXPECT_EQ(VUSB_STATUS_STALL, r.status()) << index;
        EXPECT_TRUE(r.payload.empty());
    }
}

// Requests the device accepts without data. Each reply echoes seqnum, endpoint and direction, with
// devid 0, status 0 and no payload, and some requests must also leave a named log line.
TEST_F(Requests, EmptySuccessfulReplies) {
    struct {
        const char *what;
        fake_pdu pdu;
        const char *log;  // a line the request must leave, or null
    } cases[] = {
        {"set address", control_pdu(1, kStdOut, 5, 2, 0, 0), nullptr},
        {"set configuration", control_pdu(2, kStdOut, 9, 1, 0, 0), nullptr},
        {"device request 11", control_pdu(4, kStdOut, 11, 0, 0, 0),
         "process_standard_device_requests req submit \n"},
        {"endpoint recipient", control_pdu(5, 0x02, 1, 0, 0x81, 0), nullptr},
        {"unknown endpoint", iso_pdu(7, 5, VBUS_DIR_IN, 0, 8), "DEV: Unknown ep: 5\n"},
        {"hid physical", control_pdu(8, 0x81, 6, 0x2300, 3, 64),
         "HIDDEV: HID Physical Descriptor\n"},
        {"hid class descriptor", control_pdu(9, 0x81, 6, 0x2100, 3, 9), "HIDDEV: HID Descriptor\n"},
        {"hid set idle", control_pdu(10, kClassIfOut, 10, 0, 3, 0), "HID: SET IDLE Request\n"},
        {"hid unknown report", control_pdu(11, kClassIfIn, 1, 0x0313, 3, 5),
         "HID_GET_REPORT virtual ret submit\n"},
        {"audio unknown interface", control_pdu(12, kClassIfIn, 0x81, 0x0100, 7, 1),
         "AUDIODEV: setup->bRequest 81!\n"},
        {"volume unknown request", control_pdu(13, kClassIfIn, 0x85, 0x0200, 0x0200, 2),
         "AUDIODEV: setup->bRequest 85!\n"},
        {"control other selector", control_pdu(14, kClassIfIn, 0x81, 0x0300, 0x0200, 1), nullptr},
    };
    for (auto &c : cases) {
        fake_reply r = handle_one(c.pdu);
        EXPECT_EQ(VBUS_RET_SUBMIT, r.hdr.command) << c.what;
        EXPECT_EQ(c.pdu.hdr.seqnum, r.hdr.seqnum) << c.what;
        EXPECT_EQ(c.pdu.hdr.ep, r.hdr.ep) << c.what;
        EXPECT_EQ(c.pdu.hdr.direction, r.hdr.direction) << c.what;
        EXPECT_EQ(0u, r.hdr.devid) << c.what;
        EXPECT_EQ(0, r.status()) << c.what;
        EXPECT_EQ(0u, r.hdr.length) << c.what;
        EXPECT_TRUE(r.payload.empty()) << c.what;
        if (c.log) {
            EXPECT_TRUE(logs_.has_line(c.log)) << c.what;
        }
    }
    // The unknown endpoint is logged at error level even though the host is told it succeeded.
    EXPECT_EQ(LL_ERR, logs_.level_of("DEV: Unknown ep: 5\n"));
    // None of these requests posts an event toward the phone.
    EXPECT_TRUE(events().empty());
}

// A Linux host takes a GET_STATUS reply of any length but 2 as an I/O error.
TEST_F(Requests, StandardGetsAnswerWithTheirData) {
    struct {
        const char *what;
        fake_pdu pdu;
        std::vector<uint8_t> want;
    } cases[] = {
        {"device status", control_pdu(3, kStdIn, 0, 0, 0, 2), {0, 0}},
        {"endpoint status", control_pdu(6, 0x82, 0, 0, 0x82, 2), {0, 0}},
        {"configuration", control_pdu(7, kStdIn, 8, 0, 0, 1), {1}},
    };
    for (auto &c : cases) {
        fake_reply r = handle_one(c.pdu);
        EXPECT_EQ(0, r.status()) << c.what;
        // The length is exact: 2 bytes of status, or 1 byte for the configuration value.
        EXPECT_EQ(c.want.size(), r.hdr.length) << c.what;
        EXPECT_EQ(c.want, r.payload) << c.what;
    }
}

// The mixer of a desktop host: both feature units' mutes and the speaker
// volume, one request after another on the same device, as a host drives
// them. Reading a control never reaches the phone; a write reaches it only
// when it changes what the phone was told.
TEST_F(Requests, MixerControlsReachThePhoneOnlyOnChange) {
    // Units in wIndex's high byte, selectors in wValue's, channel 0.
    constexpr uint16_t SPK = 0x0200, MIC = 0x0500, MUTE = 0x0100, VOL = 0x0200;
    // Audio class request codes: SET_CUR, then GET_CUR, GET_MIN, GET_MAX and GET_RES.
    constexpr uint8_t SET = 0x01, CUR = 0x81, MIN = 0x82, MAX = 0x83, RES = 0x84;
    constexpr uint32_t NONE = 0, CALL_MUTE = DUVO_CMD_C2P_CALL_MUTE_USER,
                       SPK_MUTE = DUVO_CMD_C2P_SPEAKER_MUTE, VOLUME = DUVO_CMD_C2P_CURRENT_VOLUME;
    // Each step is one request. code, value and body describe the single event it must post; body
    // is that event's size field, 1 for the call mute and 0 otherwise.
    struct {
        const char *what;
        uint8_t req;
        uint16_t sel, unit;
        std::vector<uint8_t> data, reply;  // volumes in 1/256 dB, little-endian
        uint32_t code;                     // posted command, NONE for nothing
        int32_t value;
        uint16_t body;
    } steps[] = {
        // Plug-in: the kernel reads both mutes and the volume's range.
        {"speaker mute read", CUR, MUTE, SPK, {}, {0}, NONE, 0, 0},
        {"mic mute read", CUR, MUTE, MIC, {}, {0}, NONE, 0, 0},
        {"volume min -48 dB", MIN, VOL, SPK, {}, {0x00, 0xD0}, NONE, 0, 0},
        {"volume max 0 dB", MAX, VOL, SPK, {}, {0, 0}, NONE, 0, 0},
        {"volume res 0.5 dB", RES, VOL, SPK, {}, {0x80, 0}, NONE, 0, 0},
        {"volume is the top before any set", CUR, VOL, SPK, {}, {0, 0}, NONE, 0, 0},
        // The capture switch goes to the call's mute, the speaker untouched.
        {"mic muted", SET, MUTE, MIC, {1}, {}, CALL_MUTE, 1, 1},
        {"mic mute reads back", CUR, MUTE, MIC, {}, {1}, NONE, 0, 0},
        {"speaker still unmuted", CUR, MUTE, SPK, {}, {0}, NONE, 0, 0},
        {"mic muted again", SET, MUTE, MIC, {1}, {}, NONE, 0, 0},
        {"speaker muted", SET, MUTE, SPK, {1}, {}, SPK_MUTE, 1, 0},
        {"any non-zero is muted", SET, MUTE, SPK, {0x7F}, {}, NONE, 0, 0},
        {"mic unmuted", SET, MUTE, MIC, {0}, {}, CALL_MUTE, 0, 1},
        {"speaker mute reads back", CUR, MUTE, SPK, {}, {1}, NONE, 0, 0},
        // Volume in 1/256 dB onto the phone's 0..100.
        {"-12 dB", SET, VOL, SPK, {0x00, 0xF4}, {}, VOLUME, 75, 0},
        {"-12 dB reads back", CUR, VOL, SPK, {}, {0x00, 0xF4}, NONE, 0, 0},
        {"-12 dB again", SET, VOL, SPK, {0x00, 0xF4}, {}, NONE, 0, 0},
        {"-48 dB", SET, VOL, SPK, {0x00, 0xD0}, {}, VOLUME, 0, 0},
        {"below the range", SET, VOL, SPK, {0x00, 0x80}, {}, NONE, 0, 0},
        {"clamped value reads back", CUR, VOL, SPK, {}, {0x00, 0xD0}, NONE, 0, 0},
        {"-47.5 dB", SET, VOL, SPK, {0x80, 0xD0}, {}, VOLUME, 1, 0},
        {"above the range", SET, VOL, SPK, {0x00, 0x05}, {}, VOLUME, 100, 0},
        // Controls the units do not have.
        {"mic has no volume", CUR, VOL, MIC, {}, {}, NONE, 0, 0},
        {"mute of channel 1", SET, MUTE | 1, SPK, {0}, {}, NONE, 0, 0},
    };
    // Volumes are signed 1/256 dB, so 0xD000 is -12288 (-48 dB), 0xF400 is -12 dB and 0x0080 is
    // 0.5 dB. -12 dB lies 36 of 48 dB above the minimum, giving 75. 0x8000 (-128 dB) clamps to -48
    // dB, already sent as 0, so it posts nothing, and 0x0500 (+5 dB) posts 100.
    uint32_t seq = 1;
    for (auto &s : steps) {
        uint8_t type = s.req == SET ? kClassIfOut : kClassIfIn;
        // Mute takes 1 byte and volume 2. MUTE | 1 keeps MUTE's high byte, so channel 1 still gets
        // 1 byte.
        uint16_t len = (s.sel & 0xFF00) == MUTE ? 1 : 2;
        // SET goes out as class OUT with its data stage; the gets go out as class IN.
        fake_reply r = handle_one(control_pdu(seq++, type, s.req, s.sel, s.unit, len, s.data));
        EXPECT_EQ(0, r.status()) << s.what;
        EXPECT_EQ(s.reply, r.payload) << s.what;
        auto ev = events();
        // Reads and writes that change nothing must post no event.
        if (s.code == NONE) {
            EXPECT_TRUE(ev.empty()) << s.what;
            continue;
        }
        ASSERT_EQ(1u, ev.size()) << s.what;
        EXPECT_EQ(EVT_SEND_CMD, ev[0].type) << s.what;
        EXPECT_EQ(s.code, ev[0].code) << s.what;
        EXPECT_EQ(s.value, ev[0].value) << s.what;
        EXPECT_EQ(s.body, ev[0].size) << s.what;
    }
    EXPECT_TRUE(logs_.has_line("mute_enable=1, wLength=1\n"));
    EXPECT_TRUE(logs_.has_line("control_selector=1, channel_number=0, interface=0, wLength=1\n"));
    EXPECT_TRUE(logs_.has_line(
        "cur volume: f4 00, vol=76, len=2, index=512, cur_vol=75, zoom_vol_end=0\n"));
}

// Every step of the announced range maps to its own phone value, both ways
// in the same order, and a host value survives the round trip.
TEST(VolumeMapping, MonotonicAndRoundTrips) {
    int prev = -1;
    for (int raw = VUSB_VOLUME_MIN_RAW; raw <= VUSB_VOLUME_MAX_RAW; raw += VUSB_VOLUME_RES_RAW) {
        int p = usb_volume_to_phone(static_cast<int16_t>(raw));
        EXPECT_GT(p, prev) << raw;
        EXPECT_EQ(raw, usb_volume_from_phone(p)) << raw;
        prev = p;
    }
    // The ends of the announced range map to the ends of the phone's 0..100.
    EXPECT_EQ(0, usb_volume_to_phone(VUSB_VOLUME_MIN_RAW));
    EXPECT_EQ(100, usb_volume_to_phone(VUSB_VOLUME_MAX_RAW));
    int16_t last = INT16_MIN;
    // Phone values outside 0..100 are tried as well: their raw values stay inside the announced
    // range and never decrease.
    for (int p = -5; p <= 105; p++) {
        int16_t raw = usb_volume_from_phone(p);
        EXPECT_GE(raw, last) << p;
        EXPECT_GE(raw, VUSB_VOLUME_MIN_RAW);
        EXPECT_LE(raw, VUSB_VOLUME_MAX_RAW);
        last = raw;
    }
}

// The last arguments passed to the set_interface hook and a count of its calls. Each case checks
// the count's difference.
int g_alt = -1, g_capture = -1, g_calls = 0;
int record_set_interface(vusb_handle *, int alt, int is_capture) {
    g_alt = alt;
    g_capture = is_capture;
    g_calls++;
    return 0;
}

// Each case queues one capture transfer (ep 2 IN) and one playback transfer (ep 1 OUT), then sends
// SET_INTERFACE with alt in wValue and interface in wIndex. Interface 2 is capture and 1 is
// playback. Only alt 1 empties that interface's queue; alt 0 and the unknown alt 3 leave both
// queues, yet every case calls the hook.
TEST_F(Requests, SetInterfaceRestartsItsQueueAndCallsTheMediaHook) {
    dev_.hooks.set_interface = record_set_interface;
    g_calls = 0;
    struct {
        uint16_t iface, alt;
        int capture;
        const char *log;
        bool cp_emptied, pb_emptied;
    } cases[] = {
        {2, 1, 1, "Audio: Mic Active\n", true, false},
        {2, 0, 1, "Audio: Mic Idle\n", false, false},
        {2, 3, 1, "|process_audio_class_specific_requests| goto myend\n", false, false},
        {1, 1, 0, "Audio: Speaker Active\n", false, true},
        {1, 0, 0, "Audio: Speaker Idle\n", false, false},
    };
    uint32_t seq = 100;
    for (auto &c : cases) {
        fake_pdu cp = iso_pdu(seq++, 2, VBUS_DIR_IN, 10, 32);
        fake_pdu pb = iso_pdu(seq++, 1, VBUS_DIR_OUT, 10, 32);
        vbus_pdu v = cp.view();
        usb_dispatch_pdu(&dev_, &v);
        v = pb.view();
        usb_dispatch_pdu(&dev_, &v);
        // Sizes are taken after queuing, because queues that are not emptied keep growing from
        // case to case.
        int cp_before = dev_.cp_cache_list.size(), pb_before = dev_.pb_cache_list.size();
        int calls = g_calls;
        fake_reply r = handle_one(control_pdu(seq++, 0x01, 11, c.alt, c.iface, 0));
        EXPECT_EQ(0, r.status());
        EXPECT_TRUE(logs_.has_line(c.log)) << c.log;
        EXPECT_EQ(calls + 1, g_calls);
        EXPECT_EQ(c.alt, g_alt);
        EXPECT_EQ(c.capture, g_capture);
        EXPECT_EQ(c.cp_emptied ? 0 : cp_before, dev_.cp_cache_list.size()) << c.log;
        EXPECT_EQ(c.pb_emptied ? 0 : pb_before, dev_.pb_cache_list.size()) << c.log;
    }
}

// Sets uc_keepalive only for an exact two-byte payload of 3 then 1.
void record_set_report(vusb_handle *h, const vbus_pdu *pdu) {
    h->uc_keepalive = pdu->data_len == 2 && pdu->data[0] == 3 && pdu->data[1] == 1;
}

TEST_F(Requests, HidRequests) {
    // Asks for the HID report descriptor (type 0x22) with wLength 0x84 (132); the reply is the
    // whole descriptor and nothing more.
    fake_reply r = handle_one(control_pdu(1, 0x81, 6, 0x2200, 3, 0x44 + 0x40));
    EXPECT_EQ(USB_HID_REPORT_DESC_SIZE, r.payload.size());
    EXPECT_EQ(std::vector<uint8_t>(usb_hid_report_descriptor,
                                   usb_hid_report_descriptor + USB_HID_REPORT_DESC_SIZE),
              r.payload);
    EXPECT_TRUE(logs_.has_line("HIDDEV: Paired..\n"));
    // GET_REPORT of feature report 0x11 (type 3 in wValue's high byte). The reply begins with the
    // report ID.
    r = handle_one(control_pdu(2, kClassIfIn, 1, 0x0311, 3, 5));
    EXPECT_EQ(bytes({0x11, 0x5E, 0x04, 0x02, 0x00}), r.payload);
    // wLength 64 still yields only the report's 5 bytes.
    r = handle_one(control_pdu(3, kClassIfIn, 1, 0x0312, 3, 64));
    EXPECT_EQ(bytes({0x12, 0x02, 0x48, 0x20, 0x08}), r.payload);

    dev_.hooks.hid_set_report = record_set_report;
    // SET_REPORT of output report 3 carrying {3, 1}, which the recording hook turns into
    // uc_keepalive = 1.
    r = handle_one(control_pdu(4, kClassIfOut, 9, 0x0203, 3, 2, {3, 1}));
    EXPECT_TRUE(r.payload.empty());
    EXPECT_EQ(0, r.status());
    EXPECT_EQ(1, dev_.uc_keepalive.load());
    EXPECT_TRUE(logs_.has_line("recv HID_SET_REPORT, Report_Type: 0x02, Report_ID: 0x03\n"));
}

// Playback, capture and interrupt transfers are queued without an answer and wakeup_event is
// signalled. Each queue holds a serialized PDU that usb_pdu_parse turns back into a vbus_pdu.
TEST_F(Requests, StreamingAndInterruptTransfersAreQueued) {
    fake_pdu pb = iso_pdu(21, 1, VBUS_DIR_OUT, 10, 32);
    fake_pdu cp = iso_pdu(22, 2, VBUS_DIR_IN, 10, 32);
    // control_pdu only supplies a SUBMIT header, which is then turned into an 8-byte IN on
    // endpoint 3.
    fake_pdu in = control_pdu(23, 0, 0, 0, 0, 0);
    in.hdr.ep = 3;
    in.hdr.direction = VBUS_DIR_IN;
    in.hdr.length = 8;
    for (const fake_pdu *p : {&pb, &cp, &in}) {
        vbus_pdu v = p->view();
        usb_dispatch_pdu(&dev_, &v);
    }
    EXPECT_TRUE(bus_->replies().empty());
    // With timeout 0, the event must already be signalled.
    EXPECT_EQ(1, vusb_event_wait(&dev_.wakeup_event, 0));

    // Aligned for vbus_iso_desc because the parsed descriptors point into buf.
    alignas(vbus_iso_desc) uint8_t buf[CTQueue::slot_size];
    size_t n = dev_.pb_cache_list.pop(buf, sizeof buf);
    vbus_pdu back{};
    ASSERT_EQ(0, usb_pdu_parse(buf, n, &back));
    EXPECT_EQ(21u, back.hdr.seqnum);
    ASSERT_EQ(320u, back.data_len);
    EXPECT_EQ(pb.data, std::vector<uint8_t>(back.data, back.data + back.data_len));
    ASSERT_EQ(10u, back.hdr.packets);
    // 288 = 9 × 32, as iso_pdu laid it out.
    EXPECT_EQ(288u, back.iso[9].offset);
    n = dev_.cp_cache_list.pop(buf, sizeof buf);
    ASSERT_EQ(0, usb_pdu_parse(buf, n, &back));
    EXPECT_EQ(22u, back.hdr.seqnum);
    // The capture IN brought no data, so none is stored.
    EXPECT_EQ(0u, back.data_len);
    n = dev_.int_queue.pop(buf, sizeof buf);
    ASSERT_EQ(0, usb_pdu_parse(buf, n, &back));
    EXPECT_EQ(23u, back.hdr.seqnum);
}

// For each queue, two requests are queued, then an UNLINK names the first one's seqnum (10 × ep)
// in flags_status. Ep 3 uses zero packets, as an interrupt transfer.
TEST_F(Requests, UnlinkDropsAQueuedRequestOrReportsItAnswered) {
    for (uint32_t ep : {1u, 2u, 3u}) {
        fake_pdu p =
            iso_pdu(10 * ep, ep, ep == 1 ? VBUS_DIR_OUT : VBUS_DIR_IN, ep == 3 ? 0 : 10, 32);
        vbus_pdu v = p.view();
        usb_dispatch_pdu(&dev_, &v);
        fake_pdu other = iso_pdu(10 * ep + 1, ep, p.hdr.direction, p.hdr.packets, 32);
        v = other.view();
        usb_dispatch_pdu(&dev_, &v);

        fake_pdu unlink;
        unlink.hdr.command = VBUS_CMD_UNLINK;
        unlink.hdr.seqnum = 10 * ep + 5;
        unlink.hdr.ep = ep;
        unlink.hdr.flags_status = 10 * ep;
        fake_reply r = handle_one(unlink);
        EXPECT_EQ(VBUS_RET_UNLINK, r.hdr.command);
        EXPECT_EQ(10 * ep + 5, r.hdr.seqnum);
        EXPECT_EQ(VUSB_STATUS_UNLINKED, r.status()) << ep;
        EXPECT_TRUE(r.payload.empty());
        EXPECT_TRUE(r.iso.empty());
        // The other request stays queued; the unlinked one is gone.
        CTQueue &q = ep == 1 ? dev_.pb_cache_list : ep == 2 ? dev_.cp_cache_list : dev_.int_queue;
        EXPECT_EQ(1, q.size());
        // Unlinking it again: already gone (answered), status 0.
        unlink.hdr.seqnum++;
        r = handle_one(unlink);
        EXPECT_EQ(VBUS_RET_UNLINK, r.hdr.command);
        EXPECT_EQ(0, r.status());
    }
}

// Each bad request is answered at once with its status and no payload. Nothing is queued or
// posted, and mute and volume stay unchanged. Ten packets of 200 bytes (2000) do not fit a queue
// slot and get -75.
TEST_F(Requests, MalformedPdusAreRefusedNeverRead) {
    std::vector<uint8_t> small(8, 0xAA);
    struct {
        const char *what;
        fake_pdu pdu;
        int32_t status;
        bool null_data;
    } cases[] = {
        {"too many packets", iso_pdu(1, 1, VBUS_DIR_OUT, 0, 0), VUSB_STATUS_MALFORMED, false},
        {"packet past buffer", iso_pdu(2, 2, VBUS_DIR_IN, 10, 32), VUSB_STATUS_MALFORMED, false},
        {"offset overflow", iso_pdu(3, 2, VBUS_DIR_IN, 2, 32), VUSB_STATUS_MALFORMED, false},
        {"data past buffer", control_pdu(4, kClassIfOut, 1, 0x0200, 0x0200, 2, {1, 2, 3, 4}, 2),
         VUSB_STATUS_MALFORMED, false},
        {"data on IN", control_pdu(5, kStdIn, 6, 0x0100, 0, 18, {1, 2}), VUSB_STATUS_MALFORMED,
         false},
        {"data pointer missing", control_pdu(6, kClassIfOut, 1, 0x0100, 0x0200, 1, {1}),
         VUSB_STATUS_MALFORMED, true},
        {"buffer above cap", iso_pdu(7, 2, VBUS_DIR_IN, 0, 0), VUSB_STATUS_MALFORMED, false},
        {"bad direction", iso_pdu(8, 2, 7, 0, 0), VUSB_STATUS_MALFORMED, false},
        {"endpoint above 15", iso_pdu(9, 16, VBUS_DIR_IN, 0, 0), VUSB_STATUS_MALFORMED, false},
        {"larger than a queue slot", iso_pdu(10, 1, VBUS_DIR_OUT, 10, 200), -75, false},
        // Streaming endpoints carry one direction each: a request the other
        // way has no audio to give or take.
        {"IN on playback", iso_pdu(11, 1, VBUS_DIR_IN, 0, 0), VUSB_STATUS_STALL, false},
        {"IN on playback with packets", iso_pdu(12, 1, VBUS_DIR_IN, 10, 32), VUSB_STATUS_STALL,
         false},
        {"OUT on capture", iso_pdu(13, 2, VBUS_DIR_OUT, 0, 0), VUSB_STATUS_STALL, false},
    };
    cases[0].pdu.hdr.packets = VBUS_MAX_ISO_PACKETS + 1;  // descriptors absent: never looked at
    // Packet 9 at offset 300 ends at 332, past the 320-byte buffer.
    cases[1].pdu.iso[9].offset = 300;
    // Offset 0xFFFFFFF0 plus 32 wraps past 2^32.
    cases[2].pdu.iso[1].offset = 0xFFFFFFF0u;
    cases[6].pdu.hdr.length = VBUS_MAX_PAYLOAD + 1;
    for (auto &c : cases) {
        vbus_pdu v = c.pdu.view();
        // data_len stays 1 while the pointer is null.
        if (c.null_data) v.data = nullptr;
        // Cleared for each case, so exactly this PDU's reply is counted.
        bus_->clear_replies();
        usb_dispatch_pdu(&dev_, &v);
        auto replies = bus_->replies();
        ASSERT_EQ(1u, replies.size()) << c.what;
        EXPECT_EQ(VBUS_RET_SUBMIT, replies[0].hdr.command) << c.what;
        EXPECT_EQ(c.pdu.hdr.seqnum, replies[0].hdr.seqnum) << c.what;
        EXPECT_EQ(c.status, replies[0].status()) << c.what;
        EXPECT_TRUE(replies[0].payload.empty()) << c.what;
        // Even when the request claimed too many packets, the reply's packet count stays bounded
        // and matches its descriptors.
        EXPECT_LE(replies[0].hdr.packets, static_cast<uint32_t>(VBUS_MAX_ISO_PACKETS)) << c.what;
        EXPECT_EQ(replies[0].hdr.packets, replies[0].iso.size()) << c.what;
    }
    EXPECT_EQ(0, dev_.pb_cache_list.size());
    EXPECT_EQ(0, dev_.cp_cache_list.size());
    EXPECT_EQ(0, dev_.mute);
    EXPECT_EQ(0, dev_.cur_volume);
    EXPECT_TRUE(logs_.has("malformed pdu seq:1 ep:1 refused: too many iso packets"));
    EXPECT_TRUE(logs_.has("does not fit a queue slot"));
    EXPECT_TRUE(logs_.has("pdu seq:11 ep:1 refused: IN transfer on an OUT endpoint"));
    EXPECT_TRUE(events().empty());
}

// Fills the capture queue with CTQueue::slot_count unanswered entries. The next one is answered
// with NO_SPACE instead of being queued.
TEST_F(Requests, FullQueueAnswersTheExcessWithAnError) {
    for (uint32_t s = 0; s < CTQueue::slot_count; s++) {
        fake_pdu p = iso_pdu(s, 2, VBUS_DIR_IN, 10, 32);
        vbus_pdu v = p.view();
        usb_dispatch_pdu(&dev_, &v);
    }
    EXPECT_TRUE(bus_->replies().empty());
    fake_reply r = handle_one(iso_pdu(999, 2, VBUS_DIR_IN, 10, 32));
    EXPECT_EQ(999u, r.hdr.seqnum);
    EXPECT_EQ(VUSB_STATUS_NO_SPACE, r.status());
    ASSERT_EQ(10u, r.iso.size());
    // The refused transfer's 10 descriptors come back with nothing transferred.
    EXPECT_EQ(0u, r.iso[0].actual_length);
    EXPECT_EQ(CTQueue::slot_count, dev_.cp_cache_list.size());
    EXPECT_TRUE(logs_.has_line("cp_cache_list full, pdu seq:999 dropped\n"));
}

// A reply above VUSB_REPLY_PAYLOAD_MAX is refused and one of exactly the cap is sent. Once the
// driver is gone, any reply fails.
TEST_F(Requests, ReplyPayloadIsCappedAndNeedsABus) {
    fake_pdu p = control_pdu(1, kStdIn, 6, 0x0100, 0, 4000);
    vbus_pdu v = p.view();
    std::vector<uint8_t> big(VUSB_REPLY_PAYLOAD_MAX + 1);
    EXPECT_EQ(-1, vusb_reply(&v, &dev_, big.data(), big.size()));
    EXPECT_EQ(0, vusb_reply(&v, &dev_, big.data(), VUSB_REPLY_PAYLOAD_MAX));
    dev_.driver.reset();
    bus_ = nullptr;
    EXPECT_EQ(-1, vusb_reply(&v, &dev_, nullptr, 0));
}

}  // namespace
