// What received datagrams may change: the sending address, and the
// authentication-failure restart with its rate limit.
#include <poll.h>

#include "media/dsp/dsp_setup.h"
#include "platform/byte_order.h"
#include "stream_fixture.h"

namespace {

constexpr int kHeader = 12;
constexpr int kPayload = 320;

// A UDP socket on a loopback address of its own choosing.
struct Peer {
    int fd = -1;
    int port = 0;
    explicit Peer(const char *ip) {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &a.sin_addr);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Peer() { close(fd); }
    void send(const std::vector<uint8_t> &pkt) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(config_get().media_port));
        ASSERT_EQ(
            sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
            static_cast<ssize_t>(pkt.size()));
    }
    // Waits (generously) for one datagram; its length or 0.
    int receive(std::vector<uint8_t> &buf, int wait_ms = 2000) const {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, wait_ms) != 1) return 0;
        buf.resize(AUDIO_PACKET_MAX);
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        return n > 0 ? static_cast<int>(n) : 0;
    }
};

std::vector<uint8_t> rtp(uint16_t seq) {
    std::vector<uint8_t> p(kHeader + kPayload + SRTP_KIT_TRAILER_MAX);
    p[0] = 0x80;
    p[1] = 108;
    put_be16(&p[2], seq);
    p[11] = 7;
    return p;
}

struct ReceiveFixture : StreamFixture {
    srtp_kit *phone_kit = nullptr;  // the phone's own session: it sends with its key
    uint16_t seq = 1;

    void start(int srtp) {
        dsp_setup();
        st.srtp_enable = srtp;
        audio_stream_set_active(&st, 1, 0);
        audio_stream_set_active(&st, 1, 1);
        ASSERT_EQ(call_start(), 0);
        if (srtp) {
            ASSERT_EQ(
                srtp_kit_create(&phone_kit, st.encode_key, static_cast<int>(strlen(st.encode_key)),
                                phone_key.c_str(), static_cast<int>(phone_key.size())),
                0);
        }
        events();
    }
    void TearDown() override {
        srtp_kit_destroy(phone_kit);
        StreamFixture::TearDown();
    }
    std::vector<uint8_t> genuine() {
        auto p = rtp(seq++);
        int len = kHeader + kPayload;
        if (phone_kit != nullptr) {
            EXPECT_EQ(srtp_kit_protect(phone_kit, p.data(), &len, p.size()), 0);
        }
        p.resize(static_cast<size_t>(len));
        return p;
    }
    std::vector<uint8_t> forged() {
        auto p = rtp(seq++);
        p.resize(kHeader + kPayload + 10);  // looks protected, tag is wrong
        return p;
    }
    int drain() { return audio_stream_receive(&st, nullptr, nullptr, 0); }
    uint16_t remote_port() const { return ntohs(st.remote_addr.sin_port); }
    // Where our next RTP packet goes.
    void send_frame() {
        std::vector<int16_t> pcm(160, 1000);
        audio_stream_send(&st, pcm.data(), 320, nullptr);
    }
};

struct RedirectCase {
    const char *name;
    int srtp;
    const char *from_ip;
    bool forge;
    bool follows;  // our audio goes to the sender afterwards
};

class Redirect : public ReceiveFixture, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(Redirect, OnlyTheProvenPhoneMovesOurAudio) {
    const RedirectCase &c = GetParam();
    start(c.srtp);
    Peer sender(c.from_ip);
    sender.send(c.forge ? forged() : genuine());
    drain();
    send_frame();
    std::vector<uint8_t> buf;
    if (c.follows) {
        EXPECT_EQ(remote_port(), sender.port);
        EXPECT_GT(sender.receive(buf), 0);
    } else {
        EXPECT_EQ(remote_port(), phone_port);
        pollfd p{phone_fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 2000), 1);
        EXPECT_EQ(sender.receive(buf, 100), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Senders, Redirect,
    ::testing::Values(RedirectCase{"srtp_forged_from_lan_host", 1, "127.0.0.2", true, false},
                      RedirectCase{"srtp_forged_from_phone_ip", 1, "127.0.0.1", true, false},
                      RedirectCase{"srtp_authenticated_new_port", 1, "127.0.0.1", false, true},
                      RedirectCase{"plain_from_lan_host", 0, "127.0.0.2", false, false},
                      RedirectCase{"plain_from_phone_new_port", 0, "127.0.0.1", false, true}),
    [](const auto &info) { return std::string(info.param.name); });

// What the phone itself sends, from its RTP port.
void send_from_phone(const StreamFixture &f, const std::vector<uint8_t> &pkt) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(config_get().media_port));
    ASSERT_EQ(
        sendto(f.phone_fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
        static_cast<ssize_t>(pkt.size()));
}

TEST_F(ReceiveFixture, ForgedDatagramsFromElsewhereNeverRestartAndAreLoggedSparingly) {
    start(1);
    // Another port on the phone's own address and another host: one forged
    // datagram every 10 ms for 3 s, the phone's audio in between.
    Peer same_host("127.0.0.1"), lan_host("127.0.0.2");
    for (int i = 0; i < 300; ++i) {
        (i % 2 ? same_host : lan_host).send(forged());
        if (i % 3 == 0) send_from_phone(*this, genuine());
        drain();
        advance(10);
    }
    // While the phone pauses, a sustained run from elsewhere still counts for
    // nothing: only the phone's own address and port can start a run.
    for (int i = 0; i < 2 * AUDIO_AUTH_FAIL_RUN; ++i) {
        (i % 2 ? same_host : lan_host).send(forged());
        drain();
        advance(10);
    }
    EXPECT_EQ(log.count("Delay 100ms"), 0) << log.text();
    EXPECT_EQ(st.close_timer.load(), 0);
    for (const auto &e : events()) EXPECT_NE(e.code, DUVO_CMD_C2P_DEVICE_UN_ACTIVE);
    // One line for the first refusal, then at most one a second with the count.
    int lines = log.count("unprotect rtp pkg fail");
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 5) << log.text();
    EXPECT_EQ(log.count("unprotect rtp pkg fail, recvlen=342,ret:-7, 1 so far\n"), 1) << log.text();
}

TEST_F(ReceiveFixture, OnlyASustainedRunOfFailuresFromThePhoneRestarts) {
    start(1);
    const std::string restart_line =
        "Delay 100ms for restart pc-audio for 127.0.0.1:" + std::to_string(phone_port) +
        ", delay_restart_flag=1\n";
    auto failures = [&](int n) {
        for (int i = 0; i < n; ++i) {
            send_from_phone(*this, forged());
            drain();
            advance(10);
        }
    };
    // A burst far above the count but within a few ms: not sustained.
    for (int i = 0; i < 2 * AUDIO_AUTH_FAIL_RUN; ++i) send_from_phone(*this, forged());
    while (drain() != 0) {
    }
    advance(10);
    // A run that one good datagram interrupts starts again from zero.
    failures(AUDIO_AUTH_FAIL_RUN - 10);
    send_from_phone(*this, genuine());
    drain();
    failures(AUDIO_AUTH_FAIL_RUN - 10);
    EXPECT_EQ(log.count(restart_line), 0) << log.text();
    EXPECT_EQ(st.close_timer.load(), 0);

    // The phone's key changed: every datagram fails. Restart once the run is
    // both long enough and old enough.
    send_from_phone(*this, genuine());
    drain();
    failures(static_cast<int>(AUDIO_AUTH_FAIL_RUN_MS / 10));
    EXPECT_EQ(log.count(restart_line), 0) << log.text();
    failures(1);
    EXPECT_EQ(log.count(restart_line), 1) << log.text();

    // The close runs and the invite follows with a new key.
    std::string old_key = st.encode_key;
    events();
    advance(100);
    auto ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].code, DUVO_CMD_C2P_DEVICE_UN_ACTIVE);
    EXPECT_EQ(ev[1].code, DUVO_CMD_C2P_DEVICE_ACTIVE);
    EXPECT_NE(old_key, st.encode_key);
}

TEST_F(ReceiveFixture, ReplaysAreNotLoggedAndDoNotRestart) {
    start(1);
    Peer phone("127.0.0.1");
    auto pkt = genuine();
    phone.send(pkt);
    phone.send(pkt);
    EXPECT_EQ(drain(), -srtp_err_status_replay_fail);
    EXPECT_EQ(log.count("unprotect rtp pkg fail"), 0);
    EXPECT_EQ(log.count("Delay 100ms"), 0);
    EXPECT_EQ(st.close_timer.load(), 0);
}

TEST_F(ReceiveFixture, OversizedDatagramIsDroppedAndTheNextOneStillArrives) {
    start(0);
    Peer phone("127.0.0.1");
    phone.send(std::vector<uint8_t>(AUDIO_PACKET_MAX + 1, 0x80));
    phone.send(genuine());
    drain();
    EXPECT_EQ(log.count("rtp datagram empty or over 1600 bytes dropped\n"), 1);
    EXPECT_EQ(remote_port(), phone.port);
}

}  // namespace

namespace {

TEST_F(ReceiveFixture, AFloodIsTakenInBoundedSteps) {
    start(0);
    Peer flood("127.0.0.2");
    for (int i = 0; i < 120; ++i) flood.send(forged());
    drain();
    char probe[4];
    EXPECT_GT(recv(st.rtp_socket, probe, sizeof probe, MSG_DONTWAIT | MSG_PEEK),
              0);  // left for the next step
    drain();
    drain();
    EXPECT_LT(recv(st.rtp_socket, probe, sizeof probe, MSG_DONTWAIT), 0);
}

}  // namespace
