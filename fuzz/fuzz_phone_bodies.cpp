// Bodies of the phone's commands, read both as the old binary layout
// (version 0) and as JSON (new framing), by every reader the session uses.
//   input: [reader] [version] [body...]
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "link/duvo_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = (fuzz_quiet_log(), true);
    (void)quiet;
    fuzz_reader in{data, size};
    // Thirteen cases: 13 wraps to 0 (text reader), and 12 is the only value reaching the default
    // branch; an empty input reads 0 for both selector bytes.
    int which = in.byte() % 13;
    // 0 selects the old binary layout in the version-taking readers; 1 and 2 are both non-zero
    // versions.
    int ver = in.byte() % 3;
    size_t len = 0;
    // Takes every byte left, so len may be 0.
    const uint8_t *p = in.take(in.left, &len);
    // An exact-size copy, so a read past the body is caught.
    std::vector<uint8_t> copy(p, p + len);
    // An empty body goes in as null with length 0, so each reader meets that pairing rather than a
    // pointer into an empty vector.
    const uint8_t *body = copy.empty() ? nullptr : copy.data();
    switch (which) {
        case 0: {
            char out[64];
            // 64 bytes, so any text of 64 bytes or more is cut to 63 plus the NUL.
            duvo_read_text(body, len, out, sizeof out);
            break;
        }
        case 1: {
            uint16_t v;
            duvo_read_u16_net(body, len, &v);
            break;
        }
        case 2: {
            duvo_dev_info info;
            duvo_read_dev_info(body, len, &info);
            break;
        }
        case 3: {
            pair_conv_info info;
            duvo_read_paired_info(ver, body, len, &info);
            break;
        }
        case 4: {
            char gruu[DUVO_GRUU_SIZE];
            duvo_read_gruu(ver, body, len, gruu, sizeof gruu);
            break;
        }
        case 5: {
            int operate_type = 0;
            duvo_read_syslog_info(body, len, &operate_type);
            break;
        }
        case 6: {
            int result = 0;
            duvo_read_verification_result(ver, body, len, &result);
            break;
        }
        case 7: {
            int mode = 0;
            duvo_read_pair_mode(ver, body, len, &mode);
            break;
        }
        case 8: {
            char url[DUVO_URL_SIZE];
            duvo_read_update_url(ver, body, len, url, sizeof url);
            break;
        }
        case 9: {
            uint32_t port = 0;
            char key[DUVO_KEY_SIZE];
            // key is sized DUVO_KEY_SIZE, the array size the reader's signature declares.
            duvo_read_call_start(ver, body, len, &port, key);
            break;
        }
        case 10: {
            int hung_up = 0, need_clean = 0;
            duvo_read_call_end(ver, body, len, &hung_up, &need_clean);
            break;
        }
        case 11: {
            int key = 0;
            duvo_read_dtmf_key(ver, body, len, &key);
            break;
        }
        // Only which == 12 gets here; the zoom reader parses JSON regardless of ver, so it takes
        // none.
        default: {
            int command = 0, value = 0;
            duvo_read_zoom_command(body, len, &command, &value);
            break;
        }
    }
    return 0;
}
