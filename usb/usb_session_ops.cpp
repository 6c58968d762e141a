/*
 * Adapts the virtual USB device to the session's table of device operations. Each entry casts the
 * opaque device pointer back to a vusb_handle and forwards to the matching device, audio-stream,
 * RTP or capture-file call. op_init creates the handle and passes it out through dev, and the
 * later entries receive that pointer. Entries that use the audio stream or the capture set first
 * check that the handle has one. When it is absent they do nothing, or return -1 where they return
 * a value.
 */
#include "usb/usb_session_ops.h"

#include "media/audio_stream.h"
#include "media/capture_files.h"
#include "usb/usb_device.h"
#include "usb/usb_hid_control.h"
#include "usb/usb_lifecycle.h"

namespace {
// The cast is only right for a pointer that op_init stored.
vusb_handle *D(void *dev) {
    return static_cast<vusb_handle *>(dev);
}

int op_init(void **dev, const char *hwid, int sock, timer_container *timers) {
    vusb_handle *h = nullptr;
    // A null dev fails before any device is created. On failure *dev is left as it was and -1 is
    // returned.
    if (!dev || usb_device_init(&h, hwid, sock, timers) != 0) return -1;
    *dev = h;
    return 0;
}
void op_media_params(void *dev, int srtp, int rate) {
    usb_device_set_media_params(D(dev), srtp, rate);
}
int op_plugin(void *dev, const char *name, uint16_t rev, uint16_t vid, uint16_t pid) {
    return usb_device_plugin(name, rev, D(dev), vid, pid);
}
void op_stop(void *dev) {
    usb_device_stop(D(dev));
}
void op_close(void *dev) {
    usb_device_close_driver(D(dev));
}
void op_deinit(void *dev) {
    usb_device_deinit(D(dev));
}
session_hid_pending *op_hid(void *dev) {
    return &D(dev)->hid_pending;
}
int op_take_uc(void *dev) {
    // Reads and clears the flag in one atomic step and returns its previous value, so a keepalive
    // raised between a read and a reset is not lost.
    return D(dev)->uc_keepalive.exchange(0);
}
void op_gruu(void *dev, const char *gruu) {
    usb_device_set_gruu(D(dev), gruu);
}
void op_cancel_gruu(void *dev) {
    usb_device_cancel_gruu(D(dev));
}
void op_srtp_dump(void *dev, int on) {
    if (D(dev)->stream) audio_stream_set_srtp_dump(D(dev)->stream, on);
}
int op_rtp_create(void *dev, const char *key, uint32_t ip, int port, int key_len) {
    return D(dev)->stream ? rtp_stream_create(D(dev)->stream, key, ip, port, key_len) : -1;
}
void op_rtp_destroy(void *dev) {
    if (D(dev)->stream) rtp_stream_destroy(D(dev)->stream);
}
void op_stream_ctl(void *dev, int value) {
    if (D(dev)->stream) audio_stream_ctl(D(dev)->stream, value);
}
int op_caps_open(void *dev) {
    // Opening needs both the capture set and the stream. Closing checks only the capture set.
    if (!D(dev)->captures || !D(dev)->stream) return -1;
    capture_files_set(D(dev)->captures, D(dev)->stream, 1);
    return 0;
}
void op_caps_close(void *dev) {
    if (D(dev)->captures) capture_files_set(D(dev)->captures, D(dev)->stream, 0);
}

// Designated initialisers bind each op to its slot by name. kOps has static storage, so the
// pointer returned below stays valid for the whole program.
const session_device_ops kOps = {
    .usb_device_init = op_init,
    .set_media_params = op_media_params,
    .usb_device_plugin = op_plugin,
    .usb_device_stop = op_stop,
    .close_driver = op_close,
    .usb_device_deinit = op_deinit,
    .hid_pending = op_hid,
    .take_uc_keepalive = op_take_uc,
    .usb_device_set_gruu = op_gruu,
    .cancel_gruu_timer = op_cancel_gruu,
    .set_srtp_dump = op_srtp_dump,
    .rtp_stream_create = op_rtp_create,
    .rtp_stream_destroy = op_rtp_destroy,
    .audio_stream_ctl = op_stream_ctl,
    .capture_files_open = op_caps_open,
    .capture_files_close = op_caps_close,
};
}  // namespace

const session_device_ops *usb_session_ops() {
    return &kOps;
}
