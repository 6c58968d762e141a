// Cost of one 10 ms media step with SRTP, against a plain datagram send of
// the same size measured in the same run. The step runs every 10 ms on the
// USB audio timers, so it has a budget of 10000 us per frame per direction.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "bus/event_bus.h"
#include "media/audio_stream.h"
#include "media/dsp/dsp_setup.h"
#include "media/srtp_kit.h"
#include "media/srtp_log.h"
#include "platform/byte_order.h"
#include "platform/config.h"
#include "platform/log.h"
#include "tools/phone-sim-media/phone_media.h"

namespace {

// One 10 ms frame at 16 kHz of 16-bit samples: 160 samples, 320 bytes.
constexpr int kFrameBytes = 320;
// Packet size with a 12-byte header in front of the frame: 332 bytes.
constexpr int kPacket = 12 + kFrameBytes;

// Log callback that drops every message, so logging is left out of the timed steps.
void quiet(int, int, const char *, va_list) {}

// One audio stream and one phone_media peer on the loopback, each holding the other's keys and
// port, so the stream benchmarks send and receive real protected packets.
struct Bench {
    audio_stream_state st;
    phone_media *phone = nullptr;
    int bus_send = -1, bus_recv = -1;

    Bench() {
        // Logging is silenced before any setup call, so setup messages are not printed either.
        log_set_callbacks(quiet, nullptr);
        srtp_log_setup(0, nullptr);
        dsp_setup();
        // The stream posts its events on bus_send; the destructor closes both ends of the bus.
        duvo_event_bus_init(&bus_send, &bus_recv);
        audio_stream_init(&st);
        st.event_socket = bus_send;
        st.sample_rate = 16000;
        st.srtp_enable = 1;
        phone = phone_media_create("127.0.0.1", 0, 16000);
        // The media port is set to 0 before rtp_stream_create opens the stream's socket.
        config_change_in_memory([&](config_values &v) {
            v.media_port = 0;
        });  // any free port: the phone answers from what it sees
        audio_stream_set_active(&st, 1, 0);
        // The phone makes the key line, and the stream is created from it with the phone's address
        // and port as its peer.
        char key[SRTP_KEY_LINE_MAX + 1];
        phone_media_make_key_line(key, sizeof key);
        rtp_stream_create(&st, key, INADDR_LOOPBACK, phone_media_local_port(phone),
                          static_cast<int>(strlen(key)));
        // The phone gets the same key line plus the stream's encode key, so each side can check
        // what the other protects.
        phone_media_set_keys(phone, key, st.encode_key);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        // The stream's socket port is known only after binding, so it is read back here and handed
        // to the phone as its peer.
        getsockname(st.rtp_socket, reinterpret_cast<sockaddr *>(&a), &len);
        phone_media_set_remote(phone, "127.0.0.1", ntohs(a.sin_port));
    }
    ~Bench() {
        // Teardown runs in reverse of setup, ending with the log callbacks restored.
        audio_stream_cleanup(&st);
        phone_media_destroy(phone);
        duvo_event_bus_close(bus_send, bus_recv);
        srtp_log_shutdown();
        log_clear_callbacks();
    }
};

// Baseline: one UDP send to a loopback socket on the same machine, with nothing else in the step.
void BM_PlainSendReference(benchmark::State &state) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int sink = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(sink, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(sink, reinterpret_cast<sockaddr *>(&a), &len);
    // The packet is 10 bytes longer than kPacket; only its first two bytes are set and the rest
    // stay zero.
    uint8_t pkt[kPacket + 10] = {0x80, 108};
    uint8_t drain[2048];
    for (auto _ : state) {
        sendto(fd, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
        // The non-blocking read drains the sink each step, so it never fills up and sends stay on
        // the same path throughout.
        recv(sink, drain, sizeof drain, MSG_DONTWAIT);
    }
    close(fd);
    close(sink);
}

// Times only srtp_kit_protect on a packet, with no socket and no stream.
void BM_KitProtect(benchmark::State &state) {
    srtp_log_setup(0, nullptr);
    char enc[SRTP_KEY_LINE_MAX + 1], dec[SRTP_KEY_LINE_MAX + 1];
    srtp_key_line_generate(enc, sizeof enc);
    srtp_key_line_generate(dec, sizeof dec);
    srtp_kit *kit = nullptr;
    // Two separately generated key lines, one passed as the decode key and one as the encode key.
    srtp_kit_create(&kit, dec, 73, enc, 73);
    // The buffer has room for the protection trailer past the packet, and its size is passed as
    // the limit.
    std::vector<uint8_t> pkt(kPacket + SRTP_KIT_TRAILER_MAX);
    uint16_t seq = 0;
    for (auto _ : state) {
        // The header is rewritten and len reset on each pass, because protect changes the packet
        // in place and may change its length.
        pkt[0] = 0x80;
        pkt[1] = 108;
        // Each packet gets a new sequence number, which wraps at 65535 as uint16_t.
        put_be16(pkt.data() + 2, seq);
        ++seq;
        int len = kPacket;
        benchmark::DoNotOptimize(srtp_kit_protect(kit, pkt.data(), &len, pkt.size()));
    }
    srtp_kit_destroy(kit);
    srtp_log_shutdown();
}

// One playback step: L16 packetising, SRTP protection and the send.
void BM_StreamSendStep(benchmark::State &state) {
    // A new peer pair for each benchmark run, so its setup is not part of the timing.
    Bench b;
    std::vector<int16_t> frame(kFrameBytes / 2, 1000);
    int n = 0;
    for (auto _ : state) {
        audio_stream_send(&b.st, frame.data(), kFrameBytes, nullptr);
        // Every 32 steps the phone's side is read with timing paused, so the phone's reading does
        // not count toward the step cost.
        if (++n % 32 == 0) {
            state.PauseTiming();
            phone_media_receive(b.phone, 0);
            state.ResumeTiming();
        }
    }
}

// One capture step: socket read, SRTP check, jitter buffer and one frame out.
void BM_StreamReceiveStep(benchmark::State &state) {
    Bench b;
    std::vector<int16_t> out(kFrameBytes / 2);
    for (auto _ : state) {
        // The phone's frame is sent with timing paused, so each timed step has a packet waiting
        // and measures only the receive path.
        state.PauseTiming();
        phone_media_send_frame(b.phone);
        state.ResumeTiming();
        audio_stream_receive(&b.st, nullptr, out.data(), kFrameBytes);
    }
}

}  // namespace

BENCHMARK(BM_PlainSendReference);
BENCHMARK(BM_KitProtect);
BENCHMARK(BM_StreamSendStep);
BENCHMARK(BM_StreamReceiveStep);
BENCHMARK_MAIN();
