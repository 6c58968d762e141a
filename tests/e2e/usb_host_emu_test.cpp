// usb-host-emu against the real device record and request handling, exported
// by the USB/IP server: enumeration, audio controls, HID reports, unlink and
// isochronous streaming in both host shapes.
//
// The paced audio replies and the HID worker are stood in for by a small
// 10 ms answering loop below, so that streaming can be driven end to end.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus/event_bus.h"
#include "platform/os/os_time.h"
#include "tests/support/temp_dir.h"
#include "tools/wav/wav.h"
#include "usb/usb_descriptors.h"
#include "usb/usb_device.h"
#include "usb/usb_pdu.h"
#include "usb/usb_requests.h"
#include "usb/vbus_usbip.h"
#include "usb_host_emu_run.h"

namespace {

constexpr int FRAME_MS = 10;
// 16000 samples/s × 0.010 s × 2 bytes = 320 bytes. Each capture reply carries exactly this much
// ramp data.
constexpr size_t FRAME_BYTES = 320;  // 10 ms at 16000 Hz, 16-bit mono
// Each reply is split into 10 isochronous packets of 32 bytes, and 10 × 32 = 320 = FRAME_BYTES.
constexpr uint32_t FRAME_PACKETS = 10;

// What the stand-in pacer saw and did; one device per test.
struct pacer_state {
    // The thread runs until run is cleared by pacer_stop.
    std::thread thread;
    std::atomic<bool> run{false};
    // mu guards the playback counters and hid_reports, which the pacer thread writes and the test
    // thread reads and resets. report_sent is read and written without it.
    std::mutex mu;
    size_t playback_bytes = 0, playback_nonzero = 0;
    std::vector<std::vector<uint8_t>> hid_reports;
    // report_sent is set once the first interrupt IN poll has been answered. A test can set it
    // beforehand so that every IN poll stays pending.
    bool report_sent = false;
};
// The hooks receive only the vusb_handle, so they reach the current fixture's pacer_ through this
// pointer. SetUp sets it and TearDown clears it, so the hooks must not run outside a test.
pacer_state *g_pacer = nullptr;

// Pops one queued request from q. An empty queue or a request that fails to parse gets no reply.
// Otherwise it replies with ten packet descriptors, either with the ramp (capture) or with no data
// after counting what the host sent (playback).
void answer_iso(vusb_handle *h, CTQueue &q, bool capture) {
    alignas(vbus_iso_desc) uint8_t flat[CTQueue::slot_size];
    size_t n = q.pop(flat, sizeof flat);
    vbus_pdu pdu{};
    if (!n || usb_pdu_parse(flat, n, &pdu) < 0) return;
    std::vector<vbus_iso_desc> iso(FRAME_PACKETS);
    // Each descriptor gets the four values {32k, 32, 32, 0}, e.g. k = 3 gives {96, 32, 32, 0}, so
    // the packets tile the 320 bytes with no gap.
    for (uint32_t k = 0; k < FRAME_PACKETS; k++) iso[k] = {32 * k, 32, 32, 0};
    if (capture) {
        // A ramp the test can recognise in the capture file.
        uint8_t audio[FRAME_BYTES];
        // Each sample has low byte i and high byte 0x10. The low byte wraps past 255 because of
        // the cast: i = 256 gives 0. Sample 1 is bytes {2, 0x10}, which is what the streaming test
        // checks at file offsets 45 and 46.
        for (size_t i = 0; i < FRAME_BYTES; i += 2) {
            audio[i] = static_cast<uint8_t>(i);
            audio[i + 1] = 0x10;
        }
        vusb_reply_full(h, &pdu, 0, audio, sizeof audio, iso.data(), FRAME_PACKETS);
    } else {
        {
            std::lock_guard<std::mutex> lk(g_pacer->mu);
            // These are counted under the lock because StreamsAudioInBothHostShapes reads and
            // zeroes them after each run.
            g_pacer->playback_bytes += pdu.data_len;
            // Counting non-zero bytes lets the test tell the played tone or WAV from silence.
            for (size_t i = 0; i < pdu.data_len; i++) g_pacer->playback_nonzero += pdu.data[i] != 0;
        }
        vusb_reply_full(h, &pdu, 0, nullptr, 0, iso.data(), FRAME_PACKETS);
    }
}

// An interrupt OUT report is stored and acknowledged with an empty reply. An IN poll is answered
// with {0x02, 0x01} only while report_sent is false. After that, IN polls are popped but never
// answered, so they stay pending in the host.
void answer_interrupt(vusb_handle *h) {
    alignas(vbus_iso_desc) uint8_t flat[CTQueue::slot_size];
    size_t n = h->int_queue.pop(flat, sizeof flat);
    vbus_pdu pdu{};
    if (!n || usb_pdu_parse(flat, n, &pdu) < 0) return;
    if (pdu.hdr.direction == VBUS_DIR_OUT) {
        std::lock_guard<std::mutex> lk(g_pacer->mu);
        g_pacer->hid_reports.emplace_back(pdu.data, pdu.data + pdu.data_len);
        vusb_reply(&pdu, h, nullptr, 0);
        return;
    }
    // One hook-switch report for the first poll; later polls stay pending.
    if (!g_pacer->report_sent) {
        g_pacer->report_sent = true;
        // The Windows streaming case expects these two bytes back as "hid-in: 02 01".
        const uint8_t report[2] = {0x02, 0x01};
        vusb_reply(&pdu, h, report, sizeof report);
    }
}

// This is the pacing_start hook and it returns 0 unconditionally. Each tick serves playback, then
// capture, then interrupt, one request each, so a backlog drains at most one request per 10 ms per
// queue.
int pacer_start(vusb_handle *h) {
    g_pacer->run = true;
    g_pacer->thread = std::thread([h] {
        // run is atomic, so the store in pacer_stop from another thread ends the loop within about
        // one tick.
        while (g_pacer->run) {
            os_sleep_ms(FRAME_MS);
            answer_iso(h, h->pb_cache_list, false);
            answer_iso(h, h->cp_cache_list, true);
            answer_interrupt(h);
        }
    });
    return 0;
}

// This is the pacing_stop hook. The joinable check makes a stop without a running thread, or a
// second stop, do nothing.
void pacer_stop(vusb_handle *) {
    g_pacer->run = false;
    if (g_pacer->thread.joinable()) g_pacer->thread.join();
}

// g_set_reports holds the body of the latest SET_REPORT seen by the hook, replaced on each call
// and cleared in SetUp.
std::vector<uint8_t> g_set_reports;
void hid_set_report(vusb_handle *, const vbus_pdu *pdu) {
    g_set_reports.assign(pdu->data, pdu->data + pdu->data_len);
}

class HostEmu : public ::testing::Test {
  protected:
    // g_pacer is set before anything can call the hooks. The bus is created before the export
    // because send_ becomes the device's event socket. The hooks are set before the request loop
    // starts.
    void SetUp() override {
        g_pacer = &pacer_;
        g_set_reports.clear();
        ASSERT_EQ(0, duvo_event_bus_init(&send_, &recv_));
        dev_ = new vusb_handle;
        ASSERT_EQ(0, usb_device_set_identity(dev_, "TR430 test", 0x2b11, 0x0100, 0x0105));
        dev_->hooks.pacing_start = pacer_start;
        dev_->hooks.pacing_stop = pacer_stop;
        dev_->hooks.hid_set_report = hid_set_report;
        // A failed ASSERT inside export_over_usbip only returns from that helper. Wrapping it here
        // stops SetUp too.
        ASSERT_NO_FATAL_FAILURE(export_over_usbip(dev_, send_, &port_));
        ASSERT_EQ(0, usb_request_loop_start(dev_));
    }
    // This undoes SetUp in reverse: the request loop, then the driver, then the record, then the
    // bus.
    void TearDown() override {
        usb_request_loop_stop(dev_);
        dev_->driver->close();
        delete dev_;
        duvo_event_bus_close(send_, recv_);
        g_pacer = nullptr;
    }

    run_result emu(const std::string &args) { return run_usb_host_emu(port_, args); }

    // Drains the events currently readable on recv_ into (code, value) pairs. The lambda captures
    // nothing so it can pass as a callback; the vector travels through ctx.
    std::vector<std::pair<uint32_t, int32_t>> events() {
        std::vector<std::pair<uint32_t, int32_t>> out;
        duvo_event_read(
            recv_,
            [](void *ctx, const duvo_event *ev) {
                static_cast<std::vector<std::pair<uint32_t, int32_t>> *>(ctx)->push_back(
                    {ev->code, ev->value});
            },
            &out);
        return out;
    }

    pacer_state pacer_;
    vusb_handle *dev_ = nullptr;
    int port_ = 0;
    int send_ = -1, recv_ = -1;
};

TEST_F(HostEmu, EnumeratesAndDrivesTheControlsOfTheRealDevice) {
    // With no IN report ever answered, a poll stays outstanding for --unlink-test to cancel. The
    // expected "status -104" line is that cancelled poll.
    pacer_.report_sent = true;  // interrupt IN polls stay pending, so one can be unlinked
    run_result r = emu(
        "--enumerate --set-volume -3072 --mute 1 --hid-out 0301 --hid-int-out 0300 --unlink-test");
    ASSERT_EQ(r.status, 0) << r.out;
    const char *lines[] = {
        "device: busid 1-1 vid 2b11 pid b016 rev 0105 speed 2 configuration 1 interfaces 4",
        "interface 3: class 03 subclass 00 protocol 00",
        "descriptor device: 18 bytes bcdUSB 0110 ep0 64 vid 2b11 pid b016 rev 0105",
        "descriptor config-header: 9 bytes total 232",
        "descriptor config: 232 bytes descriptors 26 interfaces 4 value 1",
        "endpoint 01: interface 1 alt 1 type iso maxpacket 32 interval 4",
        "endpoint 82: interface 2 alt 1 type iso maxpacket 32 interval 4",
        "endpoint 83: interface 3 alt 0 type interrupt maxpacket 8 interval 8",
        "audio: playback interface 1 rate 16000 channels 1, capture interface 2 rate 16000",
        "string 0: 04 03 09 04",
        "string 1: Mirelta",
        "string 2: TR430",
        "string 3: 64167f38c057",
        "string 4: Mirelta TR430 Speakerphone",
        "set-configuration: 1 ok",
        "hid report-descriptor: 68 bytes 05 0c 09 01",
        "volume: min -12288 max 0 res 128 cur 0",
        "set-volume: -3072 ok, now reads -3072",
        "set-mute: 1 ok, now reads 1",
        "hid-set-report: 03 01 ok",
        "hid-int-out: 03 00 ok actual 2",
        "status -104",
        "unlink-test: ok",
        "result: ok",
    };
    // Each line may appear anywhere in the output; their order is not checked.
    for (const char *l : lines) EXPECT_TRUE(r.has(l)) << "missing: " << l << "\n" << r.out;

    // --hid-out went through a control SET_REPORT to the hid_set_report hook.
    EXPECT_EQ(g_set_reports, std::vector<uint8_t>({0x03, 0x01}));
    {
        std::lock_guard<std::mutex> lk(pacer_.mu);
        // --hid-int-out went over the interrupt OUT endpoint instead and reached the pacer exactly
        // once.
        ASSERT_EQ(pacer_.hid_reports.size(), 1u);
        EXPECT_EQ(pacer_.hid_reports[0], std::vector<uint8_t>({0x03, 0x00}));
    }
    // The host's volume and mute reached the phone side as events.
    auto ev = events();
    bool volume = false, mute = false;
    for (auto &e : ev) {
        // Volume in USB audio is in 1/256 dB, so -3072 / 256 = -12 dB. The device forwards this as
        // code 105 with value 75, and mute as code 107 with value 1.
        volume |= e.first == 105 && e.second == 75;  // -12 dB
        mute |= e.first == 107 && e.second == 1;
    }
    EXPECT_TRUE(volume);
    EXPECT_TRUE(mute);

    // The device is importable again once the host has gone.
    run_result again = emu("--enumerate");
    EXPECT_EQ(again.status, 0) << again.out;
}

struct shape_case {
    const char *host;
    bool from_file;          // playback from a WAV file instead of a tone
    // Windows needs 50 × 320 = 16000 bytes and Linux 50 × 32 = 1600 bytes. A 2 s run gives about
    // 200 pacer ticks, so both thresholds leave wide margin.
    long min_capture_bytes;  // over 2 s at one reply per 10 ms, loosely
};

// 3 s of a 16000 Hz mono square wave that is never zero.
void write_test_wav(const std::string &path) {
    wav_data w;
    w.rate = 16000;
    w.channels = 1;
    for (int i = 0; i < 3 * 16000; i++)
        w.samples.push_back(static_cast<int16_t>((i / 8) % 2 ? 0x1111 : 0xeeee));
    std::string error;
    ASSERT_EQ(0, wav_write(path, w, &error)) << error;
}

TEST_F(HostEmu, StreamsAudioInBothHostShapes) {
    const shape_case cases[] = {
        {"windows", false, 50 * 320},
        {"linux", false, 50 * 32},
        {"linux", true, 50 * 32},
    };
    // Each case gets a fresh TempDir, but the exported device, request loop and pacer_ are shared
    // across all cases.
    for (const auto &k : cases) {
        SCOPED_TRACE(k.host);
        TempDir dir;
        std::string wav = dir.file("cap.wav");
        std::string source = "tone:1000";
        if (k.from_file) {
            source = dir.file("play.wav");
            write_test_wav(source);
        }
        run_result r = emu(std::string("--host ") + k.host + " --play " + source + " --capture " +
                           wav + " --seconds 2 --hid-poll");
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(r.has("set-interface: 1 alt 1 ok")) << r.out;
        EXPECT_TRUE(r.has("set-interface: 2 alt 0 ok")) << r.out;
        // number() returns -1 when the line or key is missing, so a missing report fails these
        // checks instead of passing.
        EXPECT_GT(r.number("playback:", "replies"), 50) << r.out;
        EXPECT_EQ(r.number("playback:", "errors"), 0) << r.out;
        EXPECT_GE(r.number("capture:", "bytes"), k.min_capture_bytes) << r.out;
        EXPECT_EQ(r.number("capture:", "errors"), 0) << r.out;
        // The capture file holds the device's ramp.
        std::string data = read_file(wav);
        // 44 bytes is the standard PCM WAV header. The extra 64 ensure the sample bytes checked
        // below exist.
        ASSERT_GT(data.size(), 44u + 64u);
        EXPECT_EQ(data.compare(0, 4, "RIFF"), 0);
        // Offset 45 is the high byte of sample 0 (0x10), and offset 46 is the low byte of sample 1
        // (i = 2 in the ramp).
        EXPECT_EQ(static_cast<uint8_t>(data[44 + 1]), 0x10);
        EXPECT_EQ(static_cast<uint8_t>(data[44 + 2]), 2);
        {
            std::lock_guard<std::mutex> lk(pacer_.mu);
            EXPECT_GT(pacer_.playback_bytes, 50u * 32u);
            EXPECT_GT(pacer_.playback_nonzero, pacer_.playback_bytes / 2);  // the tone, not silence
            // The counters are reset so the next case is judged only on its own playback.
            pacer_.playback_bytes = pacer_.playback_nonzero = 0;
        }
        // --hid-poll is passed in every case, but the hook-switch report is only checked for the
        // Windows shape.
        if (std::string(k.host) == "windows") {
            EXPECT_TRUE(r.has("hid-in: 02 01")) << r.out;
        }
    }
}

}  // namespace
