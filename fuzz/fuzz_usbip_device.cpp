// What a USB/IP importer sends once it has the device: the URB stream's PDU
// parser (CMD_SUBMIT and CMD_UNLINK with their data and packet descriptors)
// on a socket, and every PDU it yields dispatched to a device record, whose
// replies go back through the stream. The same bytes also go through the
// parser of the device's own queue slots.
//   input: the byte stream an importer writes
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "tests/support/vbus_stub.h"
#include "usb/usb_descriptors.h"
#include "usb/usb_device.h"
#include "usb/usb_hid_control.h"
#include "usb/usb_pdu.h"
#include "usb/usb_requests.h"
#include "usb/vbus_urb_stream.h"

namespace {

// One stream for the whole run (its receive buffer is large): each input is
// a new connection on it, ended by the peer's close.
vbus_urb_stream &the_stream() {
    static vbus_urb_stream *s = [] {
        auto *st = new vbus_urb_stream;
        st->init();
        return st;
    }();
    return *s;
}

// The stream as the device's bus, as the export server wires it.
class stream_bus : public vbus_stub {
  public:
    int read_pdu(vbus_pdu *pdu, int timeout_ms) override {
        return the_stream().read_pdu(pdu, timeout_ms);
    }
    int write_reply(const vbus_pdu_header &hdr, const uint8_t *payload, size_t len,
                    const vbus_iso_desc *iso, uint32_t packets) override {
        return the_stream().write_reply(hdr, payload, len, iso, packets);
    }
};

void drain(int fd) {
    uint8_t sink[65536];
    while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = (fuzz_quiet_log(), true);
    (void)quiet;
    if (size > 200000) return 0;  // more than the socket holds in one go

    // The queue slot parser on the raw bytes, aligned as a slot is.
    {
        std::vector<vbus_iso_desc> slot((size + sizeof(vbus_iso_desc) - 1) / sizeof(vbus_iso_desc));
        if (size) memcpy(slot.data(), data, size);
        vbus_pdu p{};
        if (usb_pdu_parse(reinterpret_cast<const uint8_t *>(slot.data()), size, &p) == 0) {
            const char *why = nullptr;
            usb_pdu_check(&p, &why);
        }
    }

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    int big = 1 << 20;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    vbus_urb_stream &stream = the_stream();
    if (stream.attach(fds[0], "fuzz") != 0) {
        close(fds[0]);
        close(fds[1]);
        return 0;
    }
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(fds[1], data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    shutdown(fds[1], SHUT_WR);

    // A fresh device each run, so that a finding replays on its own.
    auto dev = std::make_unique<vusb_handle>();
    usb_device_set_identity(dev.get(), "desk phone", 0x1234, 0x0042, 0x0105);
    usb_device_build_descriptors(dev.get());
    dev->hooks.hid_set_report = usb_hid_set_report;
    dev->int_queue.restart(nullptr);
    dev->cp_cache_list.restart(&dev->cp_ticking);
    dev->pb_cache_list.restart(&dev->pb_ticking);
    dev->driver = std::make_unique<stream_bus>();
    // Every PDU until the peer's end of stream lets the connection go; the
    // stream is then ready for the next input.
    vbus_pdu p{};
    for (int i = 0; stream.attached(); i++) {
        if (stream.read_pdu(&p, 0) != 1) continue;
        if (i < 4096) usb_dispatch_pdu(dev.get(), &p);
        drain(fds[1]);
    }
    close(fds[1]);
    return 0;
}
