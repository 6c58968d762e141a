// usb-host-emu: a USB/IP host. It lists and imports the device from an export
// server and drives it as a PC's USB stack does: enumeration, configuration,
// audio class controls, alternate settings, HID reports, interrupt polling and
// isochronous streaming. Every result is printed as a "key: value" line.
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "descriptors.h"
#include "platform/byte_order.h"
#include "streaming.h"
#include "tools/pulse-mark/pulse_mark.h"
#include "tools/wav/wav.h"
#include "urb_client.h"

namespace {

// Standard USB/IP TCP port.
constexpr int DEFAULT_PORT = 3240;
constexpr int CONTROL_TIMEOUT_MS = 2000;
constexpr uint16_t SET_ADDRESS_VALUE = 2;
// Language id passed as wIndex when reading every string other than string 0.
constexpr uint16_t LANG_EN_US = 0x0409;
// A string descriptor's bLength is one byte, so a 255-byte read covers any string.
constexpr uint16_t STRING_READ_LENGTH = 255;
constexpr uint16_t HOST_FIRST_DEVICE_READ = 64;  // a PC's first device-descriptor read
// 30 percent of 16-bit full scale, about 9830, leaving headroom.
constexpr double TONE_AMPLITUDE = 0.3 * 32767;
// Streaming runs real-time when the system allows it: below the device's own
// pacing and request threads (which take the top priority), above every
// ordinary process, as a host controller's completion work is.
constexpr int STREAM_RT_PRIORITY = 50;

// Request codes.
constexpr uint8_t GET_DESCRIPTOR = 6, SET_ADDRESS = 5, SET_CONFIGURATION = 9, SET_INTERFACE = 11;
// UAC1 class requests: SET_CUR writes a control, and the GET_ ones read its current, minimum,
// maximum or resolution value.
constexpr uint8_t UAC_SET_CUR = 0x01, UAC_GET_CUR = 0x81, UAC_GET_MIN = 0x82, UAC_GET_MAX = 0x83,
                  UAC_GET_RES = 0x84;
constexpr uint8_t HID_SET_REPORT = 0x09, HID_SET_IDLE = 0x0A;
// Feature unit control selectors, sent as the high byte of wValue.
constexpr uint8_t CS_MUTE = 1, CS_VOLUME = 2;
// bmRequestType values: bit 7 is direction, bits 5-6 standard or class, the low bits device or
// interface recipient.
constexpr uint8_t RT_IN_STD_DEVICE = 0x80, RT_OUT_STD_DEVICE = 0x00, RT_OUT_STD_INTERFACE = 0x01,
                  RT_IN_STD_INTERFACE = 0x81, RT_IN_CLASS_INTERFACE = 0xA1,
                  RT_OUT_CLASS_INTERFACE = 0x21;

// Command-line settings; set_volume and mute use -1 for not requested, and each --hid-out or
// --hid-int-out adds one report.
struct options {
    std::string server = "127.0.0.1";
    int port = DEFAULT_PORT;
    std::string busid;
    bool list = false, enumerate = false, unlink_test = false, hid_poll = false;
    host_shape shape = host_shape::windows;
    std::string play, capture, timestamps;
    int seconds = 5;
    int calls = 1;  // streaming runs on one import, alternate 0 between them
    int call_gap_ms = 3000;
    int set_volume = -1;
    int mute = -1;
    std::vector<std::vector<uint8_t>> hid_out, hid_int_out;
};

void usage() {
    printf(
        "usage: usb-host-emu [--server ADDR] [--port N] [--busid ID] [--list] [--enumerate]\n"
        "                    [--host windows|linux] [--play tone:HZ|pulses:MS|FILE.wav]\n"
        "                    [--capture FILE.wav] [--timestamps FILE]\n"
        "                    [--seconds N] [--set-volume N] [--mute 0|1] [--hid-out HEX]\n"
        "                    [--hid-int-out HEX] [--hid-poll] [--unlink-test]\n"
        "                    [--calls N [--call-gap-ms MS]]\n"
        "  pulses:MS plays a short burst every MS ms; --timestamps writes the monotonic\n"
        "  time of every pulse onset played and captured to FILE; --calls streams N times\n"
        "  on one import (call k > 1 captures to FILE-k.wav), MS apart with both\n"
        "  streaming interfaces idle\n");
}

// Accepts hex digits with optional spaces or colons between them, e.g. "05:01 ff" gives
// {0x05,0x01,0xff}; an empty or odd-length digit string is rejected, and bytes already parsed stay
// in out when a later pair fails.
bool parse_hex(const char *text, std::vector<uint8_t> *out) {
    std::string s;
    for (const char *p = text; *p; p++)
        if (!strchr(" :", *p)) s.push_back(*p);
    if (s.empty() || s.size() % 2) return false;
    for (size_t i = 0; i < s.size(); i += 2) {
        char *end = nullptr;
        std::string byte = s.substr(i, 2);
        long v = strtol(byte.c_str(), &end, 16);
        // A pair strtol doesn't consume whole, such as "zz", fails the parse.
        if (*end) return false;
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

bool parse_int(const char *text, int lo, int hi, int *out) {
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    // Rejects empty text, trailing characters, overflow reported through errno, and values outside
    // lo..hi.
    if (errno || !*text || *end || v < lo || v > hi) return false;
    *out = static_cast<int>(v);
    return true;
}

// Returns 0 to go on, 1 after --help and -1 on any bad option; main turns these into a run, exit 0
// and exit 2.
int parse_options(int argc, char **argv, options *o) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Consumes the next argument as this option's value; false when the option is the last
        // argument.
        auto value = [&](const char **v) {
            if (i + 1 >= argc) return false;
            *v = argv[++i];
            return true;
        };
        const char *v = nullptr;
        bool ok = true;
        if (a == "--list") {
            o->list = true;
        } else if (a == "--enumerate") {
            o->enumerate = true;
        } else if (a == "--unlink-test") {
            o->unlink_test = true;
        } else if (a == "--hid-poll") {
            o->hid_poll = true;
        } else if (a == "--server") {
            // The comma expression stores the value and yields true, so ok depends only on a value
            // being present.
            ok = value(&v) && (o->server = v, true);
        } else if (a == "--port") {
            ok = value(&v) && parse_int(v, 1, 65535, &o->port);
        } else if (a == "--busid") {
            ok = value(&v) && (o->busid = v, true);
        } else if (a == "--host") {
            ok = value(&v) && (!strcmp(v, "windows") || !strcmp(v, "linux"));
            if (ok) o->shape = !strcmp(v, "linux") ? host_shape::linux_ : host_shape::windows;
        } else if (a == "--play") {
            ok = value(&v) && (o->play = v, true);
        } else if (a == "--capture") {
            ok = value(&v) && (o->capture = v, true);
        } else if (a == "--timestamps") {
            ok = value(&v) && (o->timestamps = v, true);
        } else if (a == "--seconds") {
            ok = value(&v) && parse_int(v, 0, 3600, &o->seconds);
        } else if (a == "--set-volume") {
            ok = value(&v) && parse_int(v, -32768, 32767, &o->set_volume);
        } else if (a == "--mute") {
            ok = value(&v) && parse_int(v, 0, 1, &o->mute);
        } else if (a == "--hid-out" || a == "--hid-int-out") {
            std::vector<uint8_t> bytes;
            ok = value(&v) && parse_hex(v, &bytes);
            (a == "--hid-out" ? o->hid_out : o->hid_int_out).push_back(bytes);
        } else if (a == "--calls") {
            ok = value(&v) && parse_int(v, 1, 100000, &o->calls);
        } else if (a == "--call-gap-ms") {
            ok = value(&v) && parse_int(v, 0, 600000, &o->call_gap_ms);
        } else if (a == "--help" || a == "-h") {
            usage();
            return 1;
        } else {
            ok = false;
        }
        if (!ok) {
            fprintf(stderr, "usb-host-emu: bad or incomplete option %s\n", a.c_str());
            usage();
            return -1;
        }
    }
    return 0;
}

// Call 1 captures to the given name, call k > 1 to NAME-k.wav.
std::string call_capture_path(const std::string &path, int k) {
    // E.g. "in.wav" with k 3 gives "in-3.wav", and "in" gives the same; an empty path stays empty,
    // meaning no capture.
    if (k <= 1 || path.empty()) return path;
    std::string base = path;
    if (base.size() > 4 && base.compare(base.size() - 4, 4, ".wav") == 0)
        base.resize(base.size() - 4);
    return base + "-" + std::to_string(k) + ".wav";
}

// Lowercase hex bytes separated by spaces, at most max of them, followed by " ..." when truncated.
std::string hex_bytes(const std::vector<uint8_t> &d, size_t max = 64) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < d.size() && i < max; i++) {
        snprintf(b, sizeof b, "%02x", d[i]);
        if (!s.empty()) s += ' ';
        s += b;
    }
    if (d.size() > max) s += " ...";
    return s;
}

// Drives one imported device through urb_client: enumerate() fills info_, which every later step
// reads for interfaces, units and endpoints. run() is the entry point, since it performs the
// import the other methods depend on.
class host {
  public:
    explicit host(const options &o) : o_(o) {}
    int run();

  private:
    // Prints the error and counts it, returning false so callers can write return fail(...); run()
    // reports failure whenever the count is nonzero.
    bool fail(const std::string &what) {
        printf("error: %s\n", what.c_str());
        failures_++;
        return false;
    }
    bool ctrl_in(uint8_t type, uint8_t req, uint16_t value, uint16_t index, uint16_t len,
                 std::vector<uint8_t> *data, const char *what);
    bool ctrl_out(uint8_t type, uint8_t req, uint16_t value, uint16_t index,
                  const std::vector<uint8_t> &data, const char *what);
    bool enumerate();
    bool write_onsets(const std::string &path, const stream_result &res);
    bool audio_controls();
    bool hid_reports();
    bool unlink_test();
    bool stream(const std::string &capture);
    bool select_alt(uint8_t iface, uint8_t alt);

    // Held by reference, so the options must outlive the host, as main's do.
    const options &o_;
    urb_client c_;
    device_info info_;
    int failures_ = 0;
};

// Sends an IN control transfer of up to len bytes; the reply may be shorter, so callers check its
// size. No reply within the timeout and a nonzero status both count as failures.
bool host::ctrl_in(uint8_t type, uint8_t req, uint16_t value, uint16_t index, uint16_t len,
                   std::vector<uint8_t> *data, const char *what) {
    urb_result r;
    if (!c_.control(type, req, value, index, len, {}, &r, CONTROL_TIMEOUT_MS))
        return fail(std::string(what) + ": no reply");
    if (r.status != 0) return fail(std::string(what) + ": status " + std::to_string(r.status));
    *data = std::move(r.data);
    return true;
}

// wLength is taken from the data size; a request with no data stage passes an empty vector.
bool host::ctrl_out(uint8_t type, uint8_t req, uint16_t value, uint16_t index,
                    const std::vector<uint8_t> &data, const char *what) {
    urb_result r;
    if (!c_.control(type, req, value, index, static_cast<uint16_t>(data.size()), data, &r,
                    CONTROL_TIMEOUT_MS))
        return fail(std::string(what) + ": no reply");
    if (r.status != 0) return fail(std::string(what) + ": status " + std::to_string(r.status));
    return true;
}

// Follows a PC's enumeration order: a 64-byte device read, SET_ADDRESS, the exact 18-byte read,
// the 9-byte configuration header to learn wTotalLength, the full set, the strings,
// SET_CONFIGURATION and, when a HID interface exists, SET_IDLE and its report descriptor.
bool host::enumerate() {
    std::string err;
    std::vector<uint8_t> d;
    // wValue carries the descriptor type in its high byte and the index in its low byte, so 0x0100
    // is device descriptor 0; this first reply is not parsed.
    if (!ctrl_in(RT_IN_STD_DEVICE, GET_DESCRIPTOR, 0x0100, 0, HOST_FIRST_DEVICE_READ, &d,
                 "device descriptor"))
        return false;
    if (!ctrl_out(RT_OUT_STD_DEVICE, SET_ADDRESS, SET_ADDRESS_VALUE, 0, {}, "set address"))
        return false;
    if (!ctrl_in(RT_IN_STD_DEVICE, GET_DESCRIPTOR, 0x0100, 0, 18, &d, "device descriptor"))
        return false;
    if (!parse_device_descriptor(d, &info_, &err)) return fail(err);
    printf(
        "descriptor device: %zu bytes bcdUSB %04x ep0 %u vid %04x pid %04x rev %04x "
        "configurations %u\n",
        d.size(), info_.bcd_usb, info_.max_packet0, info_.vid, info_.pid, info_.bcd_device,
        info_.num_configurations);

    if (!ctrl_in(RT_IN_STD_DEVICE, GET_DESCRIPTOR, 0x0200, 0, 9, &d, "configuration header"))
        return false;
    if (!parse_config_descriptor(d, &info_, &err)) return fail(err);
    printf("descriptor config-header: %zu bytes total %u\n", d.size(), info_.total_length);
    // Copied before the second parse, which rewrites total_length from the full set.
    const uint16_t total = info_.total_length;
    if (!ctrl_in(RT_IN_STD_DEVICE, GET_DESCRIPTOR, 0x0200, 0, total, &d, "configuration"))
        return false;
    // A short reply would leave part of the set unparsed, so it counts as a failure.
    if (d.size() != total)
        return fail("configuration: " + std::to_string(d.size()) + " of " + std::to_string(total) +
                    " bytes");
    if (!parse_config_descriptor(d, &info_, &err)) return fail(err);
    printf(
        "descriptor config: %zu bytes descriptors %d interfaces %u value %u attributes %02x "
        "power %u\n",
        d.size(), info_.descriptors, info_.num_interfaces, info_.configuration_value,
        info_.attributes, info_.max_power);
    for (const auto &e : info_.endpoints)
        printf("endpoint %02x: interface %u alt %u type %s maxpacket %u interval %u\n", e.address,
               e.interface, e.alt,
               (e.attributes & 3) == 1   ? "iso"
               : (e.attributes & 3) == 3 ? "interrupt"
                                         : "other",
               e.max_packet, e.interval);
    printf(
        "audio: playback interface %u rate %d channels %d, capture interface %u rate %d "
        "channels %d, speaker unit %u controls %02x, mic unit %u controls %02x\n",
        info_.playback_interface, info_.playback_rate, info_.playback_channels,
        info_.capture_interface, info_.capture_rate, info_.capture_channels, info_.speaker_unit,
        info_.speaker_controls, info_.mic_unit, info_.mic_controls);

    // String 0 holds the list of language ids and is read with wIndex 0.
    if (!ctrl_in(RT_IN_STD_DEVICE, GET_DESCRIPTOR, 0x0300, 0, STRING_READ_LENGTH, &d,
                 "language ids"))
        return false;
    printf("string 0: %s\n", hex_bytes(d).c_str());
    // Device strings come first, then interface and association strings not already listed; index
    // 0 means no string and is skipped.
    std::vector<uint8_t> indices = {info_.i_manufacturer, info_.i_product, info_.i_serial};
    for (uint8_t i : info_.string_indices)
        if (std::find(indices.begin(), indices.end(), i) == indices.end()) indices.push_back(i);
    for (uint8_t i : indices) {
        if (!i) continue;
        std::string what = "string " + std::to_string(i);
        if (!ctrl_in(RT_IN_STD_DEVICE, GET_DESCRIPTOR, static_cast<uint16_t>(0x0300 | i),
                     LANG_EN_US, STRING_READ_LENGTH, &d, what.c_str()))
            return false;
        printf("string %u: %s\n", i, string_text(d).c_str());
    }
    if (!ctrl_out(RT_OUT_STD_DEVICE, SET_CONFIGURATION, info_.configuration_value, 0, {},
                  "set configuration"))
        return false;
    printf("set-configuration: %u ok\n", info_.configuration_value);

    // 0xff marks that no HID interface was found.
    if (info_.hid_interface != 0xff) {
        // wValue 0 sets idle duration 0 for every report id, so the device reports only on change.
        if (!ctrl_out(RT_OUT_CLASS_INTERFACE, HID_SET_IDLE, 0, info_.hid_interface, {},
                      "hid set idle"))
            return false;
        if (!ctrl_in(RT_IN_STD_INTERFACE, GET_DESCRIPTOR, 0x2200, info_.hid_interface,
                     info_.hid_report_length, &d, "hid report descriptor"))
            return false;
        printf("hid report-descriptor: %zu bytes %s\n", d.size(), hex_bytes(d, 8).c_str());
    }
    return true;
}

// Reads the speaker feature unit's master volume range, current volume and mute, then applies
// --set-volume and --mute and reads each back. With no speaker unit this fails, so run() gets past
// it only on devices that have one.
bool host::audio_controls() {
    if (!info_.speaker_unit) return fail("no speaker feature unit");
    const uint16_t unit = static_cast<uint16_t>(info_.speaker_unit << 8);  // interface 0
    std::vector<uint8_t> d;
    int v[4] = {};
    const uint8_t reqs[4] = {UAC_GET_MIN, UAC_GET_MAX, UAC_GET_RES, UAC_GET_CUR};
    for (int i = 0; i < 4; i++) {
        // wValue is the control selector in its high byte and channel 0, the master channel, in
        // its low byte.
        if (!ctrl_in(RT_IN_CLASS_INTERFACE, reqs[i], CS_VOLUME << 8, unit, 2, &d, "volume get"))
            return false;
        if (d.size() < 2) return fail("volume get: short reply");
        // UAC1 volume is signed in 1/256 dB steps: reply bytes 00 f0 give 0xf000, which is -4096,
        // i.e. -16 dB.
        v[i] = static_cast<int16_t>(get_le16(d.data()));
    }
    printf("volume: min %d max %d res %d cur %d\n", v[0], v[1], v[2], v[3]);
    if (!ctrl_in(RT_IN_CLASS_INTERFACE, UAC_GET_CUR, CS_MUTE << 8, unit, 1, &d, "mute get"))
        return false;
    printf("mute: %d\n", d.empty() ? -1 : d[0]);
    // -1 is the not-requested marker, so every other value, negative ones included, is sent.
    if (o_.set_volume >= 0 || o_.set_volume < -1) {
        std::vector<uint8_t> raw(2);
        // Two's complement little-endian: -256 becomes 0xff00 and is sent as bytes 00 ff.
        put_le16(raw.data(), static_cast<uint16_t>(o_.set_volume));
        if (!ctrl_out(RT_OUT_CLASS_INTERFACE, UAC_SET_CUR, CS_VOLUME << 8, unit, raw, "volume set"))
            return false;
        if (!ctrl_in(RT_IN_CLASS_INTERFACE, UAC_GET_CUR, CS_VOLUME << 8, unit, 2, &d, "volume get"))
            return false;
        printf("set-volume: %d ok, now reads %d\n", o_.set_volume,
               d.size() >= 2 ? static_cast<int16_t>(get_le16(d.data())) : -1);
    }
    if (o_.mute >= 0) {
        if (!ctrl_out(RT_OUT_CLASS_INTERFACE, UAC_SET_CUR, CS_MUTE << 8, unit,
                      {static_cast<uint8_t>(o_.mute)}, "mute set"))
            return false;
        if (!ctrl_in(RT_IN_CLASS_INTERFACE, UAC_GET_CUR, CS_MUTE << 8, unit, 1, &d, "mute get"))
            return false;
        printf("set-mute: %d ok, now reads %d\n", o_.mute, d.empty() ? -1 : d[0]);
    }
    return true;
}

bool host::hid_reports() {
    for (const auto &r : o_.hid_out) {
        // E.g. report "05 01" gives wValue 0x0205 and is sent whole, id byte included.
        const uint16_t value = static_cast<uint16_t>(0x0200 | r[0]);  // output report, its id
        if (!ctrl_out(RT_OUT_CLASS_INTERFACE, HID_SET_REPORT, value, info_.hid_interface, r,
                      "hid set report"))
            return false;
        printf("hid-set-report: %s ok\n", hex_bytes(r).c_str());
    }
    const ep_info *ep = nullptr;
    // The last OUT endpoint on the HID interface is the one used.
    for (const auto &e : info_.endpoints)
        if (e.interface == info_.hid_interface && !(e.address & 0x80)) ep = &e;
    for (const auto &r : o_.hid_int_out) {
        if (!ep) return fail("no interrupt OUT endpoint");
        urb_request req;
        req.dir = VBUS_DIR_OUT;
        // USB/IP takes the endpoint number without the direction bit.
        req.ep = ep->address & 0x0f;
        req.length = static_cast<uint32_t>(r.size());
        req.out = r;
        urb_result res;
        uint32_t seq = c_.submit(req);
        // A submit that returns 0 failed outright; a request that timed out is unlinked so it
        // doesn't stay queued.
        if (!seq || !c_.wait(seq, &res, CONTROL_TIMEOUT_MS)) {
            if (seq) c_.unlink(seq, CONTROL_TIMEOUT_MS);
            return fail("hid interrupt out: no reply");
        }
        if (res.status != 0) return fail("hid interrupt out: status " + std::to_string(res.status));
        printf("hid-int-out: %s ok actual %u\n", hex_bytes(r).c_str(), res.actual);
    }
    return true;
}

// Checks cancellation: an interrupt IN request is submitted, given 200 ms, then unlinked, and the
// connection must keep working afterwards.
bool host::unlink_test() {
    const ep_info *ep = nullptr;
    for (const auto &e : info_.endpoints)
        if (e.interface == info_.hid_interface && (e.address & 0x80)) ep = &e;
    if (!ep) return fail("unlink test: no interrupt IN endpoint");
    // An interrupt IN request stays pending until the device has a report.
    urb_request req;
    req.dir = VBUS_DIR_IN;
    req.ep = ep->address & 0x0f;
    req.length = ep->max_packet;
    uint32_t seq = c_.submit(req);
    if (!seq) return fail("unlink test: submit failed");
    urb_result r;
    bool answered = c_.wait(seq, &r, 200);
    int status = c_.unlink(seq, CONTROL_TIMEOUT_MS);
    printf("unlink: seqnum %u %s, status %d\n", seq, answered ? "answered first" : "pending",
           status);
    // Status 1 from unlink means the server sent no RET_UNLINK. A request still pending when
    // unlinked must come back as -ECONNRESET; if the reply came first, any other status is
    // accepted.
    if (status == 1) return fail("unlink test: no RET_UNLINK");
    if (!answered && status != -ECONNRESET)
        return fail("unlink test: pending request not reported unlinked");
    // The stream carries on: the next control transfer is answered.
    std::vector<uint8_t> d;
    if (!ctrl_in(RT_IN_STD_DEVICE, GET_DESCRIPTOR, 0x0100, 0, 18, &d, "after unlink")) return false;
    printf("unlink-test: ok\n");
    return true;
}

// One line per pulse onset: "play|capture <monotonic us> <seqnum> <sample
// offset in the request>"; plays add the monotonic us of the device's reply
// and of the moment its slot reached the onset (0 0: no reply). Plays first,
// each in time order.
bool host::write_onsets(const std::string &path, const stream_result &res) {
    // fclose is checked too, since a buffered write can fail only when it is flushed.
    FILE *f = fopen(path.c_str(), "w");
    if (!f) return fail("cannot write " + path);
    for (const auto &o : res.play_onsets)
        fprintf(f, "play %llu %u %u %llu %llu\n", static_cast<unsigned long long>(o.mono_us),
                o.seqnum, o.offset, static_cast<unsigned long long>(o.reply_us),
                static_cast<unsigned long long>(o.due_us));
    for (const auto &o : res.capture_onsets)
        fprintf(f, "capture %llu %u %u\n", static_cast<unsigned long long>(o.mono_us), o.seqnum,
                o.offset);
    if (fclose(f) != 0) return fail("cannot write " + path);
    printf("timestamps: %s play onsets %zu capture onsets %zu\n", path.c_str(),
           res.play_onsets.size(), res.capture_onsets.size());
    return true;
}

// SET_INTERFACE carries the alternate in wValue and the interface in wIndex; alternate 1 starts a
// streaming interface and 0 idles it.
bool host::select_alt(uint8_t iface, uint8_t alt) {
    std::string what = "set interface " + std::to_string(iface) + " alt " + std::to_string(alt);
    if (!ctrl_out(RT_OUT_STD_INTERFACE, SET_INTERFACE, alt, iface, {}, what.c_str())) return false;
    printf("set-interface: %u alt %u ok\n", iface, alt);
    return true;
}

// One streaming run: it picks endpoints and packet sizes from info_, builds the play source,
// selects alternate 1 on the interfaces used, runs run_streams, prints its results, then returns
// the interfaces to alternate 0 and writes the capture file.
bool host::stream(const std::string &capture) {
    stream_config cfg;
    cfg.shape = o_.shape;
    cfg.seconds = o_.seconds;
    cfg.play = !o_.play.empty();
    cfg.capture = !capture.empty();
    cfg.hid_poll = o_.hid_poll;
    cfg.mark_onsets = !o_.timestamps.empty();
    // Across all interfaces, the last isochronous OUT, isochronous IN and interrupt IN endpoints
    // seen are the ones used.
    for (const auto &e : info_.endpoints) {
        if ((e.attributes & 3) == 1 && !(e.address & 0x80)) cfg.pb_ep = e.address;
        if ((e.attributes & 3) == 1 && (e.address & 0x80)) cfg.cp_ep = e.address;
        if ((e.attributes & 3) == 3 && (e.address & 0x80)) cfg.int_ep = e.address;
    }
    const ep_info *pb = find_endpoint(info_, cfg.pb_ep), *cp = find_endpoint(info_, cfg.cp_ep),
                  *in = find_endpoint(info_, cfg.int_ep);
    // One packet per millisecond frame: the rate's bytes, never above wMaxPacketSize.
    auto packet = [](const ep_info *e, int rate, int channels, int subframe) {
        // E.g. 48000 Hz, 2 channels and 2-byte subframes give 48 * 2 * 2 = 192 bytes; rate / 1000
        // is integer division, so 44100 Hz counts 44 frames. Zero channels or subframe size count
        // as 1.
        int per_ms = rate / 1000 * std::max(channels, 1) * std::max(subframe, 1);
        return static_cast<uint16_t>(e ? std::min<int>(per_ms, e->max_packet) : per_ms);
    };
    cfg.pb_packet =
        packet(pb, info_.playback_rate, info_.playback_channels, info_.playback_subframe);
    cfg.cp_packet = packet(cp, info_.capture_rate, info_.capture_channels, info_.capture_subframe);
    if (in) cfg.int_packet = in->max_packet;
    // A zero packet size means no rate was found, so it is treated like a missing endpoint.
    if ((cfg.play && (!pb || !cfg.pb_packet)) || (cfg.capture && (!cp || !cfg.cp_packet)))
        return fail("streaming endpoints not found in the configuration");

    cfg.rate = info_.playback_rate;
    if (cfg.play) {
        if (o_.play.rfind("pulses:", 0) == 0) {
            int ms = 0;
            // Skips the 7 characters of "pulses:".
            if (!parse_int(o_.play.c_str() + 7, PULSE_MIN_PERIOD_MS, PULSE_MAX_PERIOD_MS, &ms))
                return fail("bad pulse period " + o_.play);
            cfg.source = pulse_period(info_.playback_rate, ms);
            if (cfg.source.empty()) return fail("no pulse train at the device's rate");
        } else if (o_.play.rfind("tone:", 0) == 0) {
            int hz = 0;
            // The tone frequency must lie between 1 Hz and half the sample rate.
            if (!parse_int(o_.play.c_str() + 5, 1, info_.playback_rate / 2, &hz))
                return fail("bad tone " + o_.play);
            // A whole number of periods per second, so the loop joins cleanly.
            cfg.source.resize(static_cast<size_t>(info_.playback_rate));
            // One second of a single channel: 1000 Hz at 48000 Hz gives 48 samples per period and
            // 1000 periods.
            for (size_t i = 0; i < cfg.source.size(); i++)
                cfg.source[i] = static_cast<int16_t>(
                    TONE_AMPLITUDE *
                    std::sin(2 * M_PI * hz * static_cast<double>(i) / info_.playback_rate));
        } else {
            wav_data w;
            std::string err;
            if (wav_read(o_.play, &w, &err) < 0) return fail(err);
            // A format mismatch only warns; the samples are sent as they are.
            if (w.rate != info_.playback_rate || w.channels != info_.playback_channels)
                printf("warning: %s is %d Hz %d channels, the device plays %d Hz %d channels\n",
                       o_.play.c_str(), w.rate, w.channels, info_.playback_rate,
                       info_.playback_channels);
            cfg.source = std::move(w.samples);
            cfg.loop_source = false;
        }
        // Alternate 1 is selected only after the source is ready, so a bad --play leaves the
        // interface idle.
        if (!select_alt(info_.playback_interface, 1)) return false;
    }
    if (cfg.capture && !select_alt(info_.capture_interface, 1)) return false;
    printf("stream: host %s seconds %d playback %s packet %u capture %s packet %u\n",
           o_.shape == host_shape::linux_ ? "linux" : "windows", o_.seconds,
           cfg.play ? o_.play.c_str() : "-", cfg.pb_packet, cfg.capture ? capture.c_str() : "-",
           cfg.cp_packet);
    stream_result res;
    int rc = run_streams(c_, cfg, &res);
    if (cfg.play) printf("%s\n", res.playback.line("playback").c_str());
    if (cfg.capture) printf("%s\n", res.capture.line("capture").c_str());
    if (cfg.hid_poll)
        printf("hid-poll: requests %llu reports %zu\n",
               static_cast<unsigned long long>(res.hid.submitted), res.hid_reports.size());
    printf("stream-end: unlinked %d\n", res.unlinked);
    printf("timing: host-stalls %llu longest %llu ms\n",
           static_cast<unsigned long long>(res.host_stalls),
           static_cast<unsigned long long>(res.host_stall_max_ms));
    // Results and timestamps are written before the connection error is checked, so a broken run
    // still leaves its partial record.
    if (cfg.mark_onsets && !write_onsets(o_.timestamps, res)) return false;
    if (rc < 0) return fail("connection lost while streaming: " + c_.error());
    // Both interfaces return to alternate 0, the idle state --calls relies on between runs.
    if (cfg.play && !select_alt(info_.playback_interface, 0)) return false;
    if (cfg.capture) {
        if (!select_alt(info_.capture_interface, 0)) return false;
        wav_data w;
        w.rate = info_.capture_rate;
        // At least one channel, so a missing channel count still yields a valid WAV.
        w.channels = std::max(info_.capture_channels, 1);
        w.samples = std::move(res.captured);
        std::string err;
        if (wav_write(capture, w, &err) < 0) return fail(err);
        int peak = 0;
        // Peak absolute sample value, e.g. -32768 gives 32768.
        for (int16_t s : w.samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
        printf("capture-file: %s samples %zu peak %d\n", capture.c_str(), w.samples.size(), peak);
    }
    return true;
}

// Lists the server's devices; if any option asks for more, imports one and runs enumeration, audio
// controls, HID reports, the unlink test and the streaming calls in that order, stopping at the
// first failure. Every path ends with a result line.
int host::run() {
    std::vector<usbip_device_record> devs;
    std::string err;
    int n = urb_client::list(o_.server, o_.port, &devs, &err);
    if (n < 0) {
        printf("error: %s\nresult: failed\n", err.c_str());
        return 1;
    }
    printf("devices: %d\n", n);
    for (const auto &d : devs) {
        printf(
            "device: busid %s vid %04x pid %04x rev %04x speed %u configuration %u "
            "interfaces %u path %s\n",
            d.busid.c_str(), d.summary.vid, d.summary.pid, d.summary.bcd_device, d.speed,
            d.summary.configuration_value, d.summary.num_interfaces, d.path.c_str());
        // The loop stops at USBIP_MAX_INTERFACES even when num_interfaces is larger.
        for (unsigned i = 0; i < d.summary.num_interfaces && i < USBIP_MAX_INTERFACES; i++)
            printf("interface %u: class %02x subclass %02x protocol %02x\n", i,
                   d.summary.ifaces[i].cls, d.summary.ifaces[i].subclass,
                   d.summary.ifaces[i].protocol);
    }
    // Any option beyond listing means importing and driving the device.
    const bool drive = o_.enumerate || o_.unlink_test || o_.hid_poll || !o_.play.empty() ||
                       !o_.capture.empty() || o_.set_volume != -1 || o_.mute >= 0 ||
                       !o_.hid_out.empty() || !o_.hid_int_out.empty();
    if (!drive) {
        // Listing alone succeeds when a device was found, or with --list even on an empty server.
        printf("result: %s\n", n > 0 || o_.list ? "ok" : "failed");
        return n > 0 || o_.list ? 0 : 1;
    }
    // Without --busid, the first listed device is imported.
    std::string busid = o_.busid.empty() && n > 0 ? devs[0].busid : o_.busid;
    usbip_device_record dev;
    if (busid.empty() || c_.import(o_.server, o_.port, busid, &dev) < 0) {
        printf("error: %s\nresult: failed\n",
               busid.empty() ? "no device to import" : c_.error().c_str());
        return 1;
    }
    printf("import: busid %s ok\n", busid.c_str());
    bool ok = enumerate() && audio_controls() && hid_reports();
    if (ok && o_.unlink_test) ok = unlink_test();
    const bool streams = !o_.play.empty() || !o_.capture.empty() || o_.hid_poll;
    // Each call k gets its own capture name, and calls after the first wait call_gap_ms before
    // starting.
    for (int k = 1; ok && streams && k <= o_.calls; k++) {
        if (k > 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(o_.call_gap_ms));
            printf("call: %d\n", k);
        }
        ok = stream(call_capture_path(o_.capture, k));
    }
    c_.close();
    // Either a false result or any error recorded by fail() fails the run.
    if (!ok || failures_) {
        printf("result: failed\n");
        return 1;
    }
    printf("result: ok\n");
    return 0;
}

// A PC's USB stack resubmits isochronous requests from the controller's
// completion, which no busy process delays. As an ordinary process on a
// loaded machine the emulator itself would come late, let the device's queue
// run dry and put gaps into the audio it checks. Called before any thread
// exists: the reply reader inherits the policy.
void stream_priority() {
    // SCHED_FIFO needs privilege; without it the call fails, the reason is printed and the tool
    // runs at normal priority.
    sched_param sp{};
    sp.sched_priority = STREAM_RT_PRIORITY;
    if (sched_setscheduler(0, SCHED_FIFO, &sp) == 0)
        printf("priority: realtime %d\n", STREAM_RT_PRIORITY);
    else
        printf("priority: normal (%s)\n", strerror(errno));
}

}  // namespace

int main(int argc, char **argv) {
    // Line-buffered so each result line reaches a pipe as soon as it is printed, even if the
    // process is killed later.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    options o;
    int r = parse_options(argc, argv, &o);
    // Exit 2 for bad options, 0 after --help.
    if (r != 0) return r < 0 ? 2 : 0;
    // Real-time priority is requested only when streaming, before the host or any thread exists.
    if (!o.play.empty() || !o.capture.empty() || o.hid_poll) stream_priority();
    host h(o);
    return h.run();
}
