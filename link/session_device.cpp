#include "link/pair_manager_impl.h"

namespace {

// No virtual device is available: creation fails, so the session reports the
// failure ("usb device init fail") instead of pretending to be paired.
int no_device_init(void **, const char *, int, timer_container *) {
    return -1;
}

// Only creation is ever called: it fails, so no device exists to call the rest on.
const session_device_ops no_device_ops = {
    .usb_device_init = no_device_init,
    .set_media_params = nullptr,
    .usb_device_plugin = nullptr,
    .usb_device_stop = nullptr,
    .close_driver = nullptr,
    .usb_device_deinit = nullptr,
    .hid_pending = nullptr,
    .take_uc_keepalive = nullptr,
    .usb_device_set_gruu = nullptr,
    .cancel_gruu_timer = nullptr,
    .set_srtp_dump = nullptr,
    .rtp_stream_create = nullptr,
    .rtp_stream_destroy = nullptr,
    .audio_stream_ctl = nullptr,
    .capture_files_open = nullptr,
    .capture_files_close = nullptr,
};

}  // namespace

const session_device_ops *session_device_none() {
    return &no_device_ops;
}
