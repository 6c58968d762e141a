// RTP (and RTCP) datagrams into the receive engine and its jitter buffer,
// with a 10 ms frame taken out between them as the capture tick does.
//   input: [rate] { [length hi] [length lo] [datagram] [frames to take] }...
#include <vector>

#include "fuzz_support.h"
#include "media/dsp/dsp_setup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = (fuzz_quiet_log(), dsp_setup() == 0);
    if (!ready) return 0;
    fuzz_reader in{data, size};
    dsp_rx_reset(in.byte() & 1 ? 32000 : 16000);
    std::vector<int16_t> frame(static_cast<size_t>(dsp_rx_frame_bytes()) / 2);
    while (!in.empty()) {
        size_t len = 0;
        const uint8_t *p = in.take(in.u16() % 1601, &len);
        std::vector<uint8_t> pkt(p, p + len);  // exact size: over-reads are caught
        dsp_rx_put_rtp(pkt.empty() ? nullptr : pkt.data(), static_cast<int>(len));
        for (int k = in.byte() % 4; k > 0; k--)
            dsp_rx_get_frame(frame.data(), static_cast<int>(frame.size() * 2));
    }
    return 0;
}
