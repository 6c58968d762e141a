// HID SET_REPORT from the host, report after report on one device record
// (texts arrive in chunks over several reports), with an interrupt IN poll
// after each so that the input reports the state asks for are built too.
//   input: { [report type] [report id] [length] [bytes] }...
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "tests/support/vbus_stub.h"
#include "usb/usb_descriptors.h"
#include "usb/usb_device.h"
#include "usb/usb_hid_control.h"

namespace {

class discard_bus : public vbus_stub {
  public:
    int read_pdu(vbus_pdu *, int) override { return -1; }
    int write_reply(const vbus_pdu_header &, const uint8_t *payload, size_t len,
                    const vbus_iso_desc *, uint32_t) override {
        volatile uint8_t sum = 0;
        for (size_t i = 0; i < len; i++) sum = static_cast<uint8_t>(sum + payload[i]);
        return 0;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = (fuzz_quiet_log(), true);
    (void)quiet;
    auto dev = std::make_unique<vusb_handle>();
    usb_device_set_identity(dev.get(), "desk phone", 0x1234, 0x0042, 0x0105);
    usb_device_build_descriptors(dev.get());
    dev->driver = std::make_unique<discard_bus>();
    dev->int_queue.restart(nullptr);
    fuzz_reader in{data, size};
    uint32_t seq = 1;
    while (!in.empty()) {
        uint8_t type = in.byte() & 3, id = in.byte();
        size_t len = 0;
        const uint8_t *p = in.take(in.byte(), &len);
        std::vector<uint8_t> report(p, p + len);  // exact size: over-reads are caught
        vbus_pdu pdu{};
        pdu.hdr.command = VBUS_CMD_SUBMIT;
        pdu.hdr.seqnum = seq++;
        pdu.hdr.direction = VBUS_DIR_OUT;
        pdu.hdr.length = static_cast<uint32_t>(len);
        const uint8_t setup[8] = {0x21, 9, id, type, 3, 0, static_cast<uint8_t>(len), 0};
        memcpy(pdu.hdr.setup, setup, sizeof setup);
        pdu.data = report.empty() ? nullptr : report.data();
        pdu.data_len = len;
        usb_hid_set_report(dev.get(), &pdu);

        vbus_pdu poll{};
        poll.hdr.command = VBUS_CMD_SUBMIT;
        poll.hdr.seqnum = seq++;
        poll.hdr.direction = VBUS_DIR_IN;
        poll.hdr.ep = 3;
        poll.hdr.length = 8;
        hid_input_responder(dev.get(), &poll);
    }
    return 0;
}
