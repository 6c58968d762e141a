/*
 * Routes the session's device operations to one DeviceDouble. install() stores the instance in a
 * file-level pointer and returns a static table of functions. d_init is the only function that
 * reads that pointer; it hands the instance out as the opaque device, and every other operation
 * casts its device argument back. So install() must come before init, and later calls act on
 * whatever init returned. Most operations record their name in order; some keep their arguments;
 * fail_init and fail_plugin turn init and plugin into -1 returns.
 */
#include "device_double.h"

namespace {

// current is null until install(), and d_init dereferences it without a check.
DeviceDouble *current = nullptr;

DeviceDouble *D(void *dev) {
    return static_cast<DeviceDouble *>(dev);
}

int d_init(void **dev, const char *, int, timer_container *) {
    current->record("init");
    // On failure "init" is still recorded and *dev is left untouched.
    if (current->fail_init) return -1;
    *dev = current;
    return 0;
}
void d_media(void *dev, int srtp, int rate) {
    D(dev)->srtp = srtp;
    D(dev)->rate = rate;
}
int d_plugin(void *dev, const char *name, uint16_t rev, uint16_t vid, uint16_t pid) {
    DeviceDouble *d = D(dev);
    d->record("plugin");
    // The plugin arguments are stored even when fail_plugin makes the call return -1.
    d->name = name;
    d->rev = rev;
    d->vid = vid;
    d->pid = pid;
    return d->fail_plugin ? -1 : 0;
}
void d_stop(void *dev) {
    D(dev)->record("stop");
}
void d_close(void *dev) {
    D(dev)->record("close_driver");
}
void d_deinit(void *dev) {
    D(dev)->record("deinit");
}
session_hid_pending *d_hid(void *dev) {
    return &D(dev)->hid;
}
// Reads and clears under the lock, so a second take returns 0 until uc_keepalive is set again.
int d_take_uc(void *dev) {
    std::lock_guard<std::mutex> g(D(dev)->lock);
    int v = D(dev)->uc_keepalive;
    D(dev)->uc_keepalive = 0;
    return v;
}
void d_gruu(void *dev, const char *g) {
    D(dev)->gruu = g;
}
void d_cancel_gruu(void *dev) {
    D(dev)->record("cancel_gruu");
}
void d_dump(void *dev, int on) {
    D(dev)->record(on ? "dump_on" : "dump_off");
}
int d_rtp_create(void *dev, const char *key, uint32_t, int port, int) {
    // For example, port 5004 and key "K" record "rtp_create:5004:K".
    D(dev)->record("rtp_create:" + std::to_string(port) + ":" + key);
    return 0;
}
void d_rtp_destroy(void *dev) {
    D(dev)->record("rtp_destroy");
}
void d_ctl(void *dev, int v) {
    D(dev)->ctl_value = v;
}
int d_cap_open(void *dev) {
    D(dev)->record("capture_open");
    return 0;
}
void d_cap_close(void *dev) {
    D(dev)->record("capture_close");
}

// The designated initializers follow the member order of session_device_ops.
const session_device_ops double_ops = {
    .usb_device_init = d_init,
    .set_media_params = d_media,
    .usb_device_plugin = d_plugin,
    .usb_device_stop = d_stop,
    .close_driver = d_close,
    .usb_device_deinit = d_deinit,
    .hid_pending = d_hid,
    .take_uc_keepalive = d_take_uc,
    .usb_device_set_gruu = d_gruu,
    .cancel_gruu_timer = d_cancel_gruu,
    .set_srtp_dump = d_dump,
    .rtp_stream_create = d_rtp_create,
    .rtp_stream_destroy = d_rtp_destroy,
    .audio_stream_ctl = d_ctl,
    .capture_files_open = d_cap_open,
    .capture_files_close = d_cap_close,
};

}  // namespace

const session_device_ops *DeviceDouble::install() {
    current = this;
    return &double_ops;
}

// This clears only the file-level pointer. A device pointer already returned by init still reaches
// its double.
void DeviceDouble::uninstall() {
    current = nullptr;
}
