// SRTP key lines as the phone sends them in its call start: parsed into a
// policy, and the pair of lines (the phone's and one of ours) made into a
// session that protects and unprotects one packet.
//   input: the phone's key line
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "media/srtp_kit.h"
#include "media/srtp_log.h"
#include "media/srtp_policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static std::string ours = [] {
        fuzz_quiet_log();
        srtp_log_setup(0, nullptr);
        char line[SRTP_KEY_LINE_MAX + 1];
        srtp_key_line_generate(line, sizeof line);
        return std::string(line);
    }();
    std::string line(reinterpret_cast<const char *>(data), size);
    srtp_key_policy policy;
    key2policy(&policy, line.c_str());

    srtp_kit *kit = nullptr;
    if (srtp_kit_create(&kit, line.data(), static_cast<int>(line.size()), ours.c_str(),
                        static_cast<int>(ours.size())) != 0)
        return 0;
    uint8_t pkt[12 + 320 + SRTP_KIT_TRAILER_MAX] = {0x80, 108, 0, 1, 0, 0, 0, 160, 0, 0, 0, 7};
    int len = 12 + 320;
    srtp_kit_protect(kit, pkt, &len, sizeof pkt);
    srtp_kit_unprotect(kit, pkt, &len);
    srtp_kit_destroy(kit);
    return 0;
}
