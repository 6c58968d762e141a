/*
 * Sends and receives one mono audio stream as RTP over UDP, with 16-bit samples in network byte
 * order under payload type PHONE_MEDIA_PT, optionally protected with SRTP. A phone_media is
 * created bound to a local address, then given a remote with phone_media_set_remote and, if
 * wanted, key lines of the form "tag suite inline:key" through phone_media_set_keys. Each
 * phone_media_send_frame builds one packet from the tone or the looped samples, and
 * phone_media_receive drains the socket into take_datagram. Both directions keep every sample sent
 * or received along with packet counters. With onset tracking on, the pulse detectors log when
 * pulses left or arrived, using the kernel's receive timestamps for arrivals.
 */
#include "tools/phone-sim-media/phone_media.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <srtp2/srtp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/byte_order.h"
#include "tools/pulse-mark/pulse_mark.h"
#include "tools/wav/wav.h"

namespace {

constexpr size_t kRtpHeader = 12;
// Largest datagram handled in either direction; received datagrams longer than this are counted as
// bad rather than parsed.
constexpr size_t kDatagramMax = 1600;
constexpr size_t kControlMax = 64;  // room for one receive timestamp
// An AES_CM_128 master key (16 bytes) followed by its salt (14 bytes).
constexpr int kKeySaltBytes = 30;
constexpr int kKeyText = 40;  // base64 characters of 30 bytes
constexpr double kTwoPi = 6.283185307179586;

}  // namespace

// State of one stream. tx and rx are null when SRTP is off, so packets go out and are accepted in
// the clear. seq, timestamp and ssrc fill the header of each packet sent.
struct phone_media {
    int fd = -1;
    int rate = 16000;
    sockaddr_in remote{};
    srtp_t tx = nullptr;
    srtp_t rx = nullptr;
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    // Source: a tone, or samples played in a loop.
    double tone_hz = 1000;
    int tone_amplitude = 8000;
    double phase = 0;
    std::vector<int16_t> loop;
    size_t loop_pos = 0;
    // Until the first good packet there is no previous sequence number, so that packet never
    // counts as a gap.
    bool have_last_seq = false;
    uint16_t last_seq = 0;
    phone_media_stats stats;
    // Every sample sent and received is appended here for the life of the object.
    std::vector<int16_t> sent;
    std::vector<int16_t> received;
    bool track_onsets = false;
    pulse_detector sent_pulses, received_pulses;
    std::vector<phone_media_onset> onsets;
};

namespace {

uint64_t us_of(const timespec &ts) {
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint64_t mono_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return us_of(ts);
}

// The monotonic time a datagram reached the socket: the kernel's receive
// stamp (wall clock, when asked for) moved onto the monotonic clock, so that
// it does not depend on when the pump thread got round to reading; else now.
uint64_t arrival_us(msghdr *msg) {
    // Example: a stamp 3 ms older than the wall clock now gives mono_now - 3000. A stamp ahead of
    // the wall clock counts as age 0, and an age beyond mono_now falls back to mono_now. Only the
    // first timestamp message is used.
    uint64_t mono_now = mono_us();
    for (cmsghdr *c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS ||
            c->cmsg_len < CMSG_LEN(sizeof(timespec)))
            continue;
        timespec stamp, wall;
        memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        clock_gettime(CLOCK_REALTIME, &wall);
        uint64_t age = us_of(wall) > us_of(stamp) ? us_of(wall) - us_of(stamp) : 0;
        return age < mono_now ? mono_now - age : mono_now;
    }
    return mono_now;
}

// Notes the onsets among the last n samples of a direction's audio.
void note_onsets(phone_media *m, bool received, const int16_t *samples, size_t n, uint16_t seq,
                 uint64_t at_us) {
    // Offsets are within these n samples; each onset carries the packet's sequence number and time
    // so the two directions can be matched.
    std::vector<size_t> found;
    pulse_detector_feed(received ? &m->received_pulses : &m->sent_pulses, samples, n, &found);
    for (size_t off : found) {
        phone_media_onset o;
        o.received = received;
        o.mono_us = at_us;
        o.seq = seq;
        o.offset = static_cast<uint32_t>(off);
        m->onsets.push_back(o);
    }
}

int samples_per_frame(const phone_media *m) {
    // Divides before multiplying; both allowed rates are multiples of 1000, e.g. 16000 gives 16
    // samples per millisecond times PHONE_MEDIA_PACKET_MS.
    return m->rate / 1000 * PHONE_MEDIA_PACKET_MS;
}

// One direction's policy from "tag suite inline:key[|lifetime]".
int parse_line(const char *line, srtp_policy_t *p, uint8_t *key) {
    // The suite is the word after the first space, and the key text follows the first colon, which
    // must come after that space. Example: "1 AES_CM_128_HMAC_SHA1_80 inline:" plus 40 key
    // characters, optionally followed by '|' and a lifetime.
    const char *sp = strchr(line, ' ');
    const char *colon = strchr(line, ':');
    if (sp == nullptr || colon == nullptr || colon < sp) return -1;
    std::string suite(sp + 1, strcspn(sp + 1, " "));
    if (suite == "AES_CM_128_HMAC_SHA1_80")
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p->rtp);
    else if (suite == "AES_CM_128_HMAC_SHA1_32")
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&p->rtp);
    else
        return -1;
    // RTCP always uses the 80-bit tag whatever the RTP suite.
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p->rtcp);
    const char *text = colon + 1;
    size_t len = strcspn(text, "|");
    // The key text runs to '|' or to the end of the string and must be exactly 40 characters, so
    // anything trailing it, such as a newline, fails the line.
    if (len != static_cast<size_t>(kKeyText)) return -1;
    const char *bar = text[len] == '|' ? text + len + 1 : nullptr;
    if (bar != nullptr && (strchr(bar, ':') != nullptr || strchr(bar, '|') != nullptr))
        return -1;  // MKI
    uint8_t out[kKeyText];
    // 40 base64 characters decode to 30 bytes. The key is copied into the caller's buffer, which
    // the policy points to and which must stay alive until srtp_create has used it.
    if (EVP_DecodeBlock(out, reinterpret_cast<const uint8_t *>(text), kKeyText) < kKeySaltBytes)
        return -1;
    memcpy(key, out, kKeySaltBytes);
    p->key = key;
    return 0;
}

void drop_sessions(phone_media *m) {
    if (m->tx != nullptr) srtp_dealloc(m->tx);
    if (m->rx != nullptr) srtp_dealloc(m->rx);
    m->tx = m->rx = nullptr;
}

int16_t next_sample(phone_media *m) {
    // Looped samples take precedence over the tone; the position wraps to the start at the end of
    // the vector.
    if (!m->loop.empty()) {
        int16_t s = m->loop[m->loop_pos];
        m->loop_pos = (m->loop_pos + 1) % m->loop.size();
        return s;
    }
    double v = m->tone_amplitude * std::sin(m->phase);
    // The phase steps by 2π·hz/rate per sample and wraps at 2π, e.g. 1000 Hz at 16000 gives one
    // cycle every 16 samples.
    m->phase = std::fmod(m->phase + kTwoPi * m->tone_hz / m->rate, kTwoPi);
    return static_cast<int16_t>(std::lround(v));
}

void take_datagram(phone_media *m, uint8_t *pkt, int len, uint64_t at_us) {
    if (m->rx != nullptr) {
        // srtp_unprotect works in place and shrinks len to the plain RTP length; an authentication
        // or replay failure drops the packet before any header checks.
        if (srtp_unprotect(m->rx, pkt, &len) != srtp_err_status_ok) {
            ++m->stats.auth_failures;
            return;
        }
    }
    if (len < static_cast<int>(kRtpHeader) || (pkt[0] >> 6) != 2) {
        ++m->stats.bad_packets;
        return;
    }
    // The fixed header grows by 4 bytes per CSRC, counted in the low four bits of byte 0. With the
    // X bit, the extension's 16-bit length at header + 2 counts 32-bit words after its 4-byte
    // preamble, e.g. byte 0 of 0x90 with length 1 gives a 20-byte header.
    size_t header = kRtpHeader + 4u * (pkt[0] & 0x0f);
    if (pkt[0] & 0x10) {
        if (static_cast<size_t>(len) < header + 4) {
            ++m->stats.bad_packets;
            return;
        }
        header += 4 + 4u * get_be16(pkt + header + 2);
    }
    size_t end = static_cast<size_t>(len);
    if (pkt[0] & 0x20) {
        // With the P bit, the last byte holds the padding count, which is removed from the payload
        // end.
        uint8_t pad = pkt[len - 1];
        if (pad == 0 || pad > end) {
            ++m->stats.bad_packets;
            return;
        }
        end -= pad;
    }
    // Catches CSRC or extension lengths that run past the payload.
    if (header > end) {
        ++m->stats.bad_packets;
        return;
    }
    // The mask drops the marker bit.
    if ((pkt[1] & 0x7f) != PHONE_MEDIA_PT) {
        ++m->stats.other_payload;
        return;
    }
    uint16_t seq = get_be16(pkt + 2);
    // The difference is taken in 16 bits, so a wrap from 65535 to 1 counts one lost packet.
    if (m->have_last_seq && seq != static_cast<uint16_t>(m->last_seq + 1))
        m->stats.seq_gaps += static_cast<uint16_t>(seq - m->last_seq - 1);
    m->have_last_seq = true;
    m->last_seq = seq;
    size_t first = m->received.size();
    // Payload is read in byte pairs; an odd trailing byte is ignored.
    for (size_t i = header; i + 1 < end; i += 2)
        m->received.push_back(static_cast<int16_t>(get_be16(pkt + i)));  // network order
    if (m->track_onsets)
        note_onsets(m, true, m->received.data() + first, m->received.size() - first, seq, at_us);
    ++m->stats.packets_received;
}

}  // namespace

int phone_media_library_init() {
    // srtp_init runs once per process; later calls return the first result.
    static std::once_flag once;
    static int rc = 0;
    std::call_once(once, [] { rc = srtp_init() == srtp_err_status_ok ? 0 : -1; });
    return rc;
}

phone_media *phone_media_create(const char *bind_ip, int port, int sample_rate, std::string *why) {
    auto fail = [&](const char *text) -> phone_media * {
        if (why != nullptr) *why = text;
        return nullptr;
    };
    // Only these two rates are accepted, both multiples of 1000 as samples_per_frame needs.
    if (sample_rate != 16000 && sample_rate != 32000)
        return fail("sample rate must be 16000 or 32000");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Port 0 lets the kernel choose; phone_media_local_port reports the result.
    local.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, bind_ip, &local.sin_addr) != 1) return fail("bad bind address");
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("socket failed");
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        close(fd);
        return fail("bind failed");
    }
    auto *m = new phone_media;
    m->fd = fd;
    m->rate = sample_rate;
    // A random SSRC identifies this stream in every packet it sends.
    RAND_bytes(reinterpret_cast<uint8_t *>(&m->ssrc), sizeof m->ssrc);
    return m;
}

void phone_media_destroy(phone_media *m) {
    if (m == nullptr) return;
    drop_sessions(m);
    close(m->fd);
    delete m;
}

int phone_media_local_port(const phone_media *m) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(m->fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) return -1;
    return ntohs(a.sin_port);
}

int phone_media_set_remote(phone_media *m, const char *ip, int port) {
    sockaddr_in r{};
    r.sin_family = AF_INET;
    r.sin_port = htons(static_cast<uint16_t>(port));
    // Rejects ports outside 1-65535 or a bad address, leaving m->remote unchanged.
    if (port <= 0 || port > 65535 || inet_pton(AF_INET, ip, &r.sin_addr) != 1) return -1;
    m->remote = r;
    return 0;
}

int phone_media_make_key_line(char *out, size_t size) {
    static const char prefix[] = "1 AES_CM_128_HMAC_SHA1_80 inline:";
    uint8_t key[kKeySaltBytes];
    // The size check counts the prefix, 40 key characters and the NUL that EVP_EncodeBlock writes,
    // since sizeof prefix already includes one NUL.
    if (size < sizeof prefix + kKeyText || RAND_bytes(key, sizeof key) != 1) return -1;
    memcpy(out, prefix, sizeof prefix - 1);
    EVP_EncodeBlock(reinterpret_cast<uint8_t *>(out) + sizeof prefix - 1, key, sizeof key);
    return 0;
}

int phone_media_set_keys(phone_media *m, const char *send_line, const char *recv_line) {
    // Existing sessions are dropped first, so any failure below leaves the stream unprotected
    // rather than on the old keys.
    drop_sessions(m);
    // Both lines empty or null turns SRTP off. A single empty line fails in parse_line, and a
    // single null one fails just below.
    bool off = (send_line == nullptr || *send_line == '\0') &&
               (recv_line == nullptr || *recv_line == '\0');
    if (off) return 0;
    if (send_line == nullptr || recv_line == nullptr) return -1;
    srtp_policy_t tx{}, rx{};
    uint8_t tx_key[kKeySaltBytes], rx_key[kKeySaltBytes];
    if (parse_line(send_line, &tx, tx_key) != 0 || parse_line(recv_line, &rx, rx_key) != 0)
        return -1;
    // Wildcard SSRCs let the sessions cover whatever SSRC this side sends and the peer uses.
    tx.ssrc.type = ssrc_any_outbound;
    rx.ssrc.type = ssrc_any_inbound;
    if (srtp_create(&m->tx, &tx) != srtp_err_status_ok) {
        m->tx = nullptr;
        return -1;
    }
    if (srtp_create(&m->rx, &rx) != srtp_err_status_ok) {
        m->rx = nullptr;
        // Drops tx too, so both sessions exist or neither.
        drop_sessions(m);
        return -1;
    }
    return 0;
}

void phone_media_source_tone(phone_media *m, double hz, int amplitude) {
    // Clearing the loop is what switches next_sample back to the tone; the phase restarts at zero.
    m->loop.clear();
    m->tone_hz = hz;
    m->tone_amplitude = amplitude;
    m->phase = 0;
}

void phone_media_source_samples(phone_media *m, const std::vector<int16_t> &samples) {
    m->loop = samples;
    m->loop_pos = 0;
}

int phone_media_source_wav(phone_media *m, const char *path, std::string *why) {
    wav_data wav;
    std::string reason;
    if (wav_read(path, &wav, &reason) != 0 || wav.rate != m->rate || wav.samples.empty()) {
        if (why != nullptr) *why = reason.empty() ? "WAV rate differs or file is empty" : reason;
        return -1;
    }
    // The phone is mono: a file with more channels plays its first.
    std::vector<int16_t> mono;
    // Takes every channels-th sample, e.g. stereo L R L R keeps L L.
    for (size_t i = 0; i < wav.samples.size(); i += size_t(wav.channels))
        mono.push_back(wav.samples[i]);
    phone_media_source_samples(m, mono);
    return 0;
}

int phone_media_send_frame(phone_media *m) {
    uint8_t pkt[kDatagramMax];
    int n = samples_per_frame(m);
    // Version 2 with no padding, extension, CSRCs or marker.
    pkt[0] = 0x80;
    pkt[1] = PHONE_MEDIA_PT;
    put_be16(pkt + 2, m->seq);
    put_be32(pkt + 4, m->timestamp);
    put_be32(pkt + 8, m->ssrc);
    for (int i = 0; i < n; ++i) {
        int16_t s = next_sample(m);
        m->sent.push_back(s);
        put_be16(pkt + kRtpHeader + 2 * i, static_cast<uint16_t>(s));
    }
    int len = static_cast<int>(kRtpHeader) + 2 * n;
    // Sequence and timestamp advance before protect and send, so a failed send still uses up its
    // number and its samples stay in sent.
    ++m->seq;
    m->timestamp += static_cast<uint32_t>(n);
    // srtp_protect appends its authentication tag in place and grows len; the buffer leaves room
    // for it.
    if (m->tx != nullptr && srtp_protect(m->tx, pkt, &len) != srtp_err_status_ok) return -1;
    ssize_t sent = sendto(m->fd, pkt, static_cast<size_t>(len), 0,
                          reinterpret_cast<sockaddr *>(&m->remote), sizeof m->remote);
    if (sent != len) return -1;
    // m->seq - 1 is the sequence number of the packet just sent.
    if (m->track_onsets)
        note_onsets(m, false, m->sent.data() + m->sent.size() - static_cast<size_t>(n),
                    static_cast<size_t>(n), static_cast<uint16_t>(m->seq - 1), mono_us());
    ++m->stats.packets_sent;
    return len;
}

int phone_media_receive(phone_media *m, int timeout_ms) {
    pollfd p{m->fd, POLLIN, 0};
    // Waits once for the first datagram and returns 0 on timeout or error, then drains without
    // waiting; the count includes datagrams later rejected as bad.
    if (poll(&p, 1, timeout_ms) <= 0) return 0;
    int count = 0;
    for (;;) {
        // Room for the largest datagram plus a trailer the library may touch.
        uint8_t pkt[kDatagramMax + SRTP_MAX_TRAILER_LEN];
        alignas(cmsghdr) uint8_t control[kControlMax];
        iovec iov{pkt, kDatagramMax};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        // MSG_TRUNC makes recvmsg report the datagram's full length, so one longer than the buffer
        // shows up as n > kDatagramMax and is dropped.
        ssize_t n = recvmsg(m->fd, &msg, MSG_DONTWAIT | MSG_TRUNC);
        // No more data, or any other error, ends the drain.
        if (n < 0) break;
        uint64_t at_us = arrival_us(&msg);
        ++count;
        if (n == 0 || n > static_cast<ssize_t>(kDatagramMax)) {
            ++m->stats.bad_packets;
            continue;
        }
        take_datagram(m, pkt, static_cast<int>(n), at_us);
    }
    return count;
}

void phone_media_track_onsets(phone_media *m, bool on) {
    // Receive timestamps and fresh detectors are set up only when tracking turns on; turning it
    // off keeps the onsets already collected.
    if (on && !m->track_onsets) {
        int yes = 1;
        setsockopt(m->fd, SOL_SOCKET, SO_TIMESTAMPNS, &yes, sizeof yes);
        pulse_detector_init(&m->sent_pulses, m->rate);
        pulse_detector_init(&m->received_pulses, m->rate);
    }
    m->track_onsets = on;
}

const std::vector<phone_media_onset> &phone_media_onsets(const phone_media *m) {
    return m->onsets;
}

phone_media_stats phone_media_get_stats(const phone_media *m) {
    return m->stats;
}
const std::vector<int16_t> &phone_media_sent(const phone_media *m) {
    return m->sent;
}
const std::vector<int16_t> &phone_media_received(const phone_media *m) {
    return m->received;
}

int phone_media_save_wav(const phone_media *m, const char *path) {
    wav_data wav;
    wav.rate = m->rate;
    wav.channels = 1;
    // Only the received audio is saved, as mono at the stream's rate.
    wav.samples = m->received;
    std::string why;
    return wav_write(path, wav, &why);
}
