// The phone link's receive side: one framing to start with (old or new, by
// the first byte), then the bytes cut into reads of the sizes the input says,
// so that messages split across reads are reassembled.
//   input: [framing] { [read length] [bytes] }...
#include <vector>

#include "fuzz_support.h"
#include "link/duvo_link.h"
#include "link/duvo_parse.h"

namespace {

int drop_send(void *, const uint8_t *, size_t len) {
    return static_cast<int>(len);
}

int take_cmd(void *, duvo_link *, uint8_t id, const uint8_t *body, size_t len) {
    // Touch every byte of the body the parser hands over.
    volatile uint8_t sum = id;
    for (size_t i = 0; i < len; i++) sum = static_cast<uint8_t>(sum + body[i]);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static duvo_link *link = [] {
        fuzz_quiet_log();
        static duvo_link l;
        duvo_link_hooks hooks{};
        hooks.send = drop_send;
        hooks.handle_cmd = take_cmd;
        duvo_link_init(&l, &hooks);
        return &l;
    }();
    duvo_link_session_reset(link);
    fuzz_reader in{data, size};
    link->msg_version = in.byte() & 1 ? 2 : 0;
    while (!in.empty()) {
        size_t want = in.byte(), got = 0;
        const uint8_t *chunk = in.take(want ? want : 1, &got);
        // An exact-size copy, so a read past the end of a read is caught.
        std::vector<uint8_t> buf(chunk, chunk + got);
        if (duvo_parse(link, buf.data(), got) == 1) duvo_link_session_reset(link);
    }
    return 0;
}
