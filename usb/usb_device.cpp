#include "usb/usb_device.h"

#include <cstdarg>
#include <cstring>

#include "platform/log.h"
#include "platform/os/os_time.h"

namespace {
constexpr int kIdentityMax = 0x7FFF;  // each id is taken as a positive signed 16-bit number
constexpr uint8_t kInterfaceCount = 4;

bool id_ok(int v) {
    return v >= 1 && v <= kIdentityMax;
}
}  // namespace

vusb_handle::~vusb_handle() {
    if (!read_thread.joinable() && !int_thread.joinable()) return;
    vusb_event_set(&shutdown_event);
    vusb_event_set(&wakeup_event);
    if (read_thread.joinable()) read_thread.join();
    if (int_thread.joinable()) int_thread.join();
}

int usb_device_set_identity(vusb_handle *h, const char *name, int vid, int pid, int rev) {
    if (!h) return -1;
    if (!name || !name[0]) {
        log_print(0, LL_ERR, "usb device refused: empty device name\n");
        return -1;
    }
    if (!id_ok(vid) || !id_ok(pid) || !id_ok(rev)) {
        log_print(0, LL_ERR, "usb device refused: vid 0x%x pid 0x%x rev 0x%x not in 1..0x7fff\n",
                  vid, pid, rev);
        return -1;
    }
    size_t n = strnlen(name, VUSB_NAME_SIZE - 1);
    memcpy(h->device_name, name, n);
    h->device_name[n] = '\0';
    h->device_vid = static_cast<uint16_t>(vid);
    h->device_pid = VUSB_PRODUCT_ID;
    h->device_rev = static_cast<uint16_t>(rev);
    h->plugin_info = vbus_plugin_info{};
    h->plugin_info.vid = h->device_vid;
    h->plugin_info.pid = h->device_pid;
    h->plugin_info.bcd_device = h->device_rev;
    h->plugin_info.interfaces = kInterfaceCount;
    return 0;
}

namespace {
// What each kind's summary line says was refused.
const char *const kRefusalWhat[VUSB_REFUSE_KINDS] = {
    "usb: pdus with an unknown command",
    "usb: malformed pdus refused",
    "usb: pdus in the wrong direction refused",
    "usb: pdus for an unknown endpoint",
    "usb: pdus larger than a queue slot refused",
    "usb: pdus dropped for a full queue",
    "usb: audio requests to an unknown interface",
    "usb: audio requests a control does not know",
    "usb: unknown HID UC messages",
    "usb: unknown HID reports",
    "usb: HID chunks cut",
};

uint64_t refusal_now(const vusb_handle *h) {
    return h->log_clock ? h->log_clock() : os_mono_ms();
}
}  // namespace

void usb_refusal_log(vusb_handle *h, vusb_refusal kind, int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log_vlimited(&h->refusal_log[kind], refusal_now(h), level, fmt, ap);
    va_end(ap);
}

void usb_refusal_flush(vusb_handle *h, bool force) {
    uint64_t now = refusal_now(h);
    for (int k = 0; k < VUSB_REFUSE_KINDS; k++)
        log_limit_flush(&h->refusal_log[k], now, LL_WARN, kRefusalWhat[k], force);
}

int usb_refusal_wait_ms(vusb_handle *h) {
    uint64_t now = refusal_now(h);
    int64_t wait = -1;
    for (const log_limit &l : h->refusal_log) {
        int64_t w = log_limit_summary_wait(&l, now);
        if (w >= 0 && (wait < 0 || w < wait)) wait = w;
    }
    return static_cast<int>(wait);
}
