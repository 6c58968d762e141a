// Datagrams on the phone-syslog port, from the phone and from elsewhere,
// into the phone log file.
//   input: [sender] [datagram...]
#include <unistd.h>

#include <string>

#include "platform/clog.h"
#include "platform/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = [] {
        const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string base = std::string(dir) + "/ostrelle-fuzz-syslog-" + std::to_string(getpid());
        if (log_init(base + ".log", base + "-phone-", 6) != 0) return false;
        log_set_phone_file("02:00:5e:aa:bb:cc");
        log_set_phone_addr(0x7f000001);
        return true;
    }();
    if (!ready || size == 0) return 0;
    uint32_t from = data[0] & 1 ? 0x7f000001 : 0x7f000002;
    the_log().receive_datagram(reinterpret_cast<const char *>(data + 1), size - 1, from);
    return 0;
}
