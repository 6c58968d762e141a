// Debian's own Linux kernel as the USB host: booted under qemu with an
// initramfs of ours, it attaches the speakerphone from the USB/IP export
// server over qemu's user network and drives it with its real drivers
// (vhci-hcd, snd-usb-audio, usbhid, hid-generic) and ALSA's tools. The
// device here is the real one: request handling, paced audio and the HID
// worker; only the media path is stood in for, so that the audio can be
// compared on our side. The guest reports on its console (RK: lines).
//
// The kernel and the initramfs are built once into the build folder by
// real_kernel/make-guest.sh. Without qemu, or without Debian's package
// registry for the first build, the test is skipped and says why.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "bus/duvo_cmd.h"
#include "bus/event_bus.h"
#include "child_process.h"
#include "usb/usb_descriptors.h"
#include "usb/usb_device.h"
#include "usb/usb_hid_control.h"
#include "usb/usb_pacing.h"
#include "usb/usb_requests.h"
#include "usb/vbus_usbip.h"
#include "usb_host_emu_run.h"

namespace {

constexpr uint8_t kPlayedByte = 'A';  // the guest plays a constant 0x4141

struct media_record {
    std::mutex mu;
    size_t sent = 0, played = 0;  // frames' bytes, and those that are the guest's sound
    uint64_t ramp = 0;            // next byte of the capture ramp
};
media_record g_media;

std::string run_text(const std::string &cmd, int *status) {
    std::string out;
    FILE *f = popen((cmd + " 2>&1").c_str(), "r");
    if (!f) return out;
    char buf[512];
    while (fgets(buf, sizeof buf, f)) out += buf;
    int rc = pclose(f);
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// The tool's path, or "" when it is not installed.
std::string which(const char *tool) {
    int st = -1;
    std::string p = run_text(std::string("command -v ") + tool, &st);
    while (!p.empty() && (p.back() == '\n' || p.back() == ' ')) p.pop_back();
    return st == 0 ? p : std::string();
}
bool have(const char *tool) {
    return !which(tool).empty();
}

// The RK: lines of the console, without the prefix.
std::vector<std::string> guest_lines(const std::string &console) {
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = console.find("RK: ", at)) != std::string::npos) {
        size_t end = console.find_first_of("\r\n", at);
        out.push_back(console.substr(at + 4, end == std::string::npos ? end : end - at - 4));
        at = end == std::string::npos ? console.size() : end;
    }
    return out;
}

bool has(const std::vector<std::string> &lines, const std::string &l) {
    for (auto &x : lines)
        if (x == l) return true;
    return false;
}

class RealKernel : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!have("qemu-system-x86_64"))
            GTEST_SKIP() << "REAL KERNEL TEST SKIPPED: no qemu-system-x86_64";
        for (const char *t : {"apt-get", "dpkg", "depmod", "busybox", "usbip", "aplay"})
            if (!have(t) && !have((std::string("/sbin/") + t).c_str()))
                GTEST_SKIP() << "REAL KERNEL TEST SKIPPED: " << t << " missing";
        int st = -1;
        std::string cache = std::string(OSTRELLE_BIN_DIR) + "/../real-kernel";
        std::string made = run_text(std::string("sh ") + OSTRELLE_SOURCE_DIR +
                                        "/tests/e2e/real_kernel/make-guest.sh " + cache,
                                    &st);
        if (st != 0)
            GTEST_SKIP() << "REAL KERNEL TEST SKIPPED: the guest could not be built:\n" << made;
        kernel_ = cache + "/vmlinuz";
        initramfs_ = cache + "/initramfs.cpio.gz";

        ASSERT_EQ(0, duvo_event_bus_init(&send_, &recv_));
        dev_ = new vusb_handle;
        ASSERT_EQ(0, usb_device_set_identity(dev_, "TR430", 0x2b1f, 0x0100, 0x0105));
        ASSERT_NO_FATAL_FAILURE(export_over_usbip(dev_, send_, &port_));
        ASSERT_EQ(0, usb_pacing_attach(dev_));
        ASSERT_EQ(0, usb_hid_attach(dev_));
        dev_->pacing->media_send = [](vusb_handle *, const uint8_t *pcm, int len) {
            std::lock_guard<std::mutex> g(g_media.mu);
            g_media.sent += size_t(len);
            for (int i = 0; i < len; i++) g_media.played += pcm[i] == kPlayedByte;
            return 0;
        };
        dev_->pacing->media_receive = [](vusb_handle *, uint8_t *pcm, int len) {
            std::lock_guard<std::mutex> g(g_media.mu);
            for (int i = 0; i < len; i++) pcm[i] = uint8_t(g_media.ramp++);
            return 0;
        };
        ASSERT_EQ(0, usb_request_loop_start(dev_));
        dev_->int_thread = std::thread(dealwith_interrupt_ep, dev_);
    }
    void TearDown() override {
        if (!dev_) return;
        vusb_event_set(&dev_->shutdown_event);
        vusb_event_set(&dev_->wakeup_event);
        usb_request_loop_stop(dev_);
        if (dev_->int_thread.joinable()) dev_->int_thread.join();
        usb_pacing_detach(dev_);
        usb_hid_detach(dev_);
        dev_->driver->close();
        delete dev_;
        duvo_event_bus_close(send_, recv_);
    }

    std::vector<std::pair<uint32_t, int32_t>> events() {
        std::vector<std::pair<uint32_t, int32_t>> out;
        while (duvo_event_read(
                   recv_,
                   [](void *ctx, const duvo_event *ev) {
                       static_cast<std::vector<std::pair<uint32_t, int32_t>> *>(ctx)->push_back(
                           {ev->code, ev->value});
                   },
                   &out) > 0) {
        }
        return out;
    }

    std::string kernel_, initramfs_;
    vusb_handle *dev_ = nullptr;
    int port_ = 0, send_ = -1, recv_ = -1;
};

TEST_F(RealKernel, LinuxHostEnumeratesStreamsAndWorksTheMixer) {
    auto start = std::chrono::steady_clock::now();
    // TCG: a nested or missing KVM is common on build machines, and a guest
    // this small boots in seconds without it.
    std::string console = std::string(OSTRELLE_BIN_DIR) + "/../real-kernel/console.log";
    unlink(console.c_str());
    const std::string qemu_bin = which("qemu-system-x86_64");
    ChildProcess qemu(
        {qemu_bin,
         "-accel",
         "tcg",
         "-m",
         "256",
         "-display",
         "none",
         "-monitor",
         "none",
         "-serial",
         "file:" + console,
         "-no-reboot",
         "-kernel",
         kernel_,
         "-initrd",
         initramfs_,
         "-append",
         "console=ttyS0 quiet panic=-1 rk.port=" + std::to_string(port_) + " rk.busid=1-1",
         "-netdev",
         "user,id=n0",
         "-device",
         "e1000,netdev=n0"});
    ASSERT_TRUE(qemu.running());
    // The guest powers off after its last line.
    int rc = qemu.wait(std::chrono::seconds(240));
    std::ifstream in(console);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bool ended = text.find("RK: end") != std::string::npos;
    auto lines = guest_lines(text);
    std::string all;
    for (auto &l : lines) all += "  " + l + "\n";
    ASSERT_TRUE(ended) << "the guest did not finish (qemu " << rc << "):\n"
                       << qemu.output() << text;
    printf("real kernel guest ran in %lld s\n",
           static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count()));

    // Enumeration, the sound card, its controls with their dB range, the HID device.
    for (const char *want :
         {"attach ok", "usb 2b1f:b016 TR430", "card TR430", "control PCM Playback Switch",
          "control PCM Playback Volume", "control Headset Capture Switch", "range 0 96",
          "dB -48.00dB 0.00dB", "hidraw hidraw0", "hid Mirelta TR430 driver hid-generic", "play ok",
          "record 32000 bytes"})
        EXPECT_TRUE(has(lines, want)) << "missing: " << want << "\n" << all;

    // The speaker's audio reached the media path whole: at least 1.5 s of
    // the guest's 2 s sound among the frames.
    {
        std::lock_guard<std::mutex> g(g_media.mu);
        EXPECT_GE(g_media.played, size_t(48000)) << "of " << g_media.sent << " bytes sent";
    }
    // The microphone's audio reached the guest in order: the ramp, byte after byte.
    for (auto &l : lines)
        if (l.rfind("recbytes ", 0) == 0) {
            std::vector<unsigned> b;
            for (size_t at = 9; at + 2 <= l.size(); at += 3)
                b.push_back(unsigned(std::stoul(l.substr(at + 1, 2), nullptr, 16)));
            ASSERT_EQ(b.size(), 32u) << l;
            for (size_t i = 1; i < b.size(); i++) EXPECT_EQ(b[i], (b[i - 1] + 1) & 0xFF) << l;
        }

    // The mixer as a desktop works it: reading never reaches the phone; the
    // capture switch is the call's mute, the playback switch the speaker's,
    // the volume step 48 of 96 (-24 dB) is the phone's 50; after a re-plug
    // the host reads back what it set.
    std::vector<std::pair<uint32_t, int32_t>> want = {{DUVO_CMD_C2P_CALL_MUTE_USER, 1},
                                                      {DUVO_CMD_C2P_CALL_MUTE_USER, 0},
                                                      {DUVO_CMD_C2P_SPEAKER_MUTE, 1},
                                                      {DUVO_CMD_C2P_CURRENT_VOLUME, 50}};
    auto got = events();
    EXPECT_EQ(want, got) << all;
    for (const char *l : {"get PCM Playback Volume = 48", "get PCM Playback Switch = off",
                          "get Headset Capture Switch = on", "mark replug"})
        EXPECT_TRUE(has(lines, l)) << "missing: " << l << "\n" << all;
    size_t replug = 0;
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i] == "mark replug") replug = i;
    std::vector<std::string> after(lines.begin() + long(replug), lines.end());
    EXPECT_TRUE(has(after, "attach ok")) << all;
    EXPECT_TRUE(has(after, "get PCM Playback Volume = 48")) << all;
    EXPECT_TRUE(has(after, "get PCM Playback Switch = off")) << all;
}

}  // namespace
