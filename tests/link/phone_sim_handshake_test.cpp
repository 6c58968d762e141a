// The phone simulator driven in-process by a PC-side client: the pairing
// handshake in both formats, pairing codes, reliability of the new framing,
// keepalive answers and the commands of standard input.
#include <gtest/gtest.h>

#include <memory>

#include "link/duvo_body.h"
#include "phone_sim_test_client.h"
#include "tools/phone-sim/phone_sim_server.h"

namespace {

// Each test starts its own server with the start helper, and every line the server prints goes
// into log_, which the tests search with wait_for and count. TearDown stops whatever server srv_
// still holds. Tests that stop the server themselves, so they can read state the server thread
// writes, set srv_ back to nullptr.
class PhoneSim : public ::testing::Test {
  protected:
    void TearDown() override { phone_sim_server_stop(srv_); }

    // The options are taken by value, so forcing port 0 leaves the caller's copy alone. With port
    // 0 the system picks a free port, which connect reads back through phone_sim_server_port. An
    // empty pair_code becomes "123456", so every server has a code.
    void start(phone_sim_options o, const phone_sim_media_hooks *media = nullptr) {
        o.port = 0;
        if (o.pair_code.empty()) o.pair_code = "123456";
        phone_sim_printer p = log_.printer();
        ASSERT_EQ(phone_sim_server_start(&srv_, &o, &p, media), 0);
    }
    // Only TLS is turned off. Every other option keeps its default, which the tests then override
    // field by field.
    static phone_sim_options plain() {
        phone_sim_options o;
        o.tls = false;
        return o;
    }
    // Waiting for "# connected from" makes sure the server has accepted the connection before the
    // test sends anything or issues a command.
    void connect(pc_client &pc, bool tls = false) {
        ASSERT_EQ(pc.connect(phone_sim_server_port(srv_), tls), 0);
        ASSERT_TRUE(log_.wait_for("# connected from"));
    }
    // A new-format client that has gone through detect and pair detect.
    void pair_new(pc_client &pc, pc_msg *paired) {
        connect(pc);
        ASSERT_TRUE(pc.detect_new_format());
        pc.send(DUVO_CMD_C2P_PAIR_DETECT);
        ASSERT_TRUE(pc.expect(DUVO_CMD_P2C_PAIRED_INFO, paired));
    }
    // Feeds one line to the server as if it had been typed on its standard input.
    void command(const std::string &line) { phone_sim_server_command(srv_, line); }

    // Stays nullptr until start succeeds.
    phone_sim_server *srv_ = nullptr;
    line_log log_;
};

TEST_F(PhoneSim, NewFormatHandshakeReachesActiveOk) {
    phone_sim_options o = plain();
    o.phone_mac = "00:15:65:aa:bb:cc";
    o.phone_name = "Desk 12";
    o.pair_conv_id = "conv-before";
    o.device_name = "CP965";
    o.device_vid = 0x1234;
    o.device_rev = 0x0203;
    o.codec_samplerate = 48000;
    start(o);
    pc_client pc;
    connect(pc);

    // The announcement of the new format is itself old-framed: exactly 2 bytes.
    pc.send(DUVO_CMD_C2P_DETECT_NEW_FORMATE);
    pc_msg m;
    ASSERT_TRUE(pc.recv(&m));
    EXPECT_EQ(m.id, DUVO_CMD_P2C_NOTIFY_SUPPORT_XML);
    EXPECT_FALSE(m.framed_new);
    EXPECT_TRUE(m.body.empty());
    EXPECT_TRUE(log_.wait_for("<- DUVO_CMD_C2P_DETECT_NEW_FORMATE old"));
    EXPECT_TRUE(log_.wait_for("-> DUVO_CMD_P2C_NOTIFY_SUPPORT_XML old"));

    // The client now frames the new way, like the PC.
    pc.use_new_format();
    // Two messages come back. First is the acknowledgement of the PC's message: kind ACK, the PC's
    // id and the PC's sequence 1. Then comes the PAIRED_INFO data message, whose own sequence is
    // also 1.
    pc.send(DUVO_CMD_C2P_PAIR_DETECT);
    ASSERT_TRUE(pc.recv(&m));
    EXPECT_EQ(m.kind, DUVO_KIND_ACK);
    EXPECT_EQ(m.id, DUVO_CMD_C2P_PAIR_DETECT);
    EXPECT_EQ(m.seq, 1u);
    ASSERT_TRUE(pc.expect(DUVO_CMD_P2C_PAIRED_INFO, &m));
    EXPECT_TRUE(m.framed_new);
    EXPECT_EQ(m.version, PHONE_SIM_DEFAULT_FORMAT_VERSION);
    EXPECT_EQ(m.seq, 1u);
    ASSERT_FALSE(m.body.empty());
    EXPECT_EQ(m.body.back(), 0) << "JSON bodies carry their NUL";
    pair_conv_info info;
    // The leading 1 selects the new-format JSON reader. The old-format test passes 0 and gets the
    // fixed binary layout.
    ASSERT_EQ(duvo_read_paired_info(1, m.body.data(), m.body.size(), &info), 0);
    EXPECT_STREQ(info.phone_mac, "00:15:65:aa:bb:cc");
    // phone_ip is not an option here: it is the address the client connected from.
    EXPECT_STREQ(info.phone_ip, "127.0.0.1");
    EXPECT_STREQ(info.phone_name, "Desk 12");
    EXPECT_STREQ(info.conv_id, "conv-before");
    EXPECT_TRUE(log_.wait_for("<- DUVO_CMD_C2P_PAIR_DETECT seq=1"));
    EXPECT_TRUE(log_.wait_for("-> DUVO_CMD_P2C_PAIRED_INFO seq=1 {\"phone_ip\":\"127.0.0.1\""));

    // In the new format one DEV_INFO message carries the whole identity. The old-format test below
    // gets it as four separate messages.
    pc.send(DUVO_CMD_C2P_GET_DEV_INFO);
    ASSERT_TRUE(pc.expect(DUVO_CMD_P2C_DEV_INFO, &m));
    duvo_dev_info dev;
    ASSERT_EQ(duvo_read_dev_info(m.body.data(), m.body.size(), &dev), 0);
    EXPECT_EQ(dev.texts_present, 1);
    EXPECT_STREQ(dev.device_name, "CP965");
    EXPECT_EQ(dev.device_vid, 0x1234);
    EXPECT_EQ(dev.device_rev, 0x0203);
    EXPECT_EQ(dev.codec_samplerate, 48000);
    EXPECT_STREQ(dev.codec_name, "L16PCM");

    // The pair_conv_id sent here, "conv-pc", is the value the second pairing at the end of the
    // test must report.
    pc.send(DUVO_CMD_C2P_DUVO_CFG,
            "{\"duvo_version\":\"1.0.0.0\",\"connect_type\":1,\"pair_conv_id\":\"conv-pc\","
            "\"media_ctl\":1,\"duvo_oem\":\"zoom\"}");
    ASSERT_TRUE(pc.expect(DUVO_CMD_P2C_ACTIVE_OK, &m));
    EXPECT_TRUE(log_.wait_for("-> DUVO_CMD_P2C_ACTIVE_OK seq="));

    // The phone remembers the PC it paired with: the next pairing needs no code.
    pc.close();
    pc_client again;
    pc_msg paired;
    pair_new(again, &paired);
    ASSERT_EQ(duvo_read_paired_info(1, paired.body.data(), paired.body.size(), &info), 0);
    EXPECT_STREQ(info.conv_id, "conv-pc");
}

// With remember_conv_id false, the configured "fixed" is reported in both rounds. This holds even
// though the first round's DUVO_CFG offered "conv-pc".
TEST_F(PhoneSim, ForgetfulPhoneKeepsItsConfiguredConversationId) {
    phone_sim_options o = plain();
    o.pair_conv_id = "fixed";
    o.remember_conv_id = false;
    start(o);
    for (int round = 0; round < 2; round++) {
        pc_client pc;
        pc_msg m;
        pair_new(pc, &m);
        pair_conv_info info;
        ASSERT_EQ(duvo_read_paired_info(1, m.body.data(), m.body.size(), &info), 0);
        EXPECT_STREQ(info.conv_id, "fixed");
        pc.send(DUVO_CMD_C2P_DUVO_CFG, "{\"pair_conv_id\":\"conv-pc\"}");
        ASSERT_TRUE(pc.expect(DUVO_CMD_P2C_ACTIVE_OK, &m));
    }
}

TEST_F(PhoneSim, OldFormatPhoneStaysInOldFraming) {
    phone_sim_options o = plain();
    o.new_format = false;
    o.phone_name = "Old desk";
    o.device_name = "T48";
    o.device_vid = 0x1a2b;
    o.device_pid = 0x3c4d;
    o.device_rev = 0x0506;
    start(o);
    pc_client pc;
    connect(pc);

    pc.send(DUVO_CMD_C2P_DETECT_NEW_FORMATE);
    pc_msg m;
    // The 300 ms receive timeout expires with nothing at all arriving for the detect message.
    EXPECT_FALSE(pc.recv(&m, 300)) << "an old phone does not announce the new format";

    pc.send(DUVO_CMD_C2P_PAIR_DETECT);
    ASSERT_TRUE(pc.recv(&m));
    EXPECT_FALSE(m.framed_new);
    EXPECT_EQ(m.id, DUVO_CMD_P2C_PAIRED_INFO);
    // The old PAIRED_INFO body is a fixed binary record of PAIR_CONV_INFO_WIRE_SIZE bytes, read
    // with format flag 0.
    EXPECT_EQ(m.body.size(), PAIR_CONV_INFO_WIRE_SIZE);
    pair_conv_info info;
    ASSERT_EQ(duvo_read_paired_info(0, m.body.data(), m.body.size(), &info), 0);
    EXPECT_STREQ(info.phone_name, "Old desk");
    EXPECT_STREQ(info.phone_ip, "127.0.0.1");

    // Device identity in four messages, the revision last.
    pc.send(DUVO_CMD_C2P_GET_DEV_INFO);
    struct expected {
        uint8_t id;
        uint16_t value;
    };
    // Only VID, PID and REV are listed. DEV_NAME arrives just before VID, so it is read and
    // checked inside the VID iteration. Each value is a network-order 16-bit number.
    for (expected e :
         {expected{DUVO_CMD_P2C_DEV_VID, 0x1a2b}, expected{DUVO_CMD_P2C_DEV_PID, 0x3c4d},
          expected{DUVO_CMD_P2C_DEV_REV, 0x0506}}) {
        if (e.id == DUVO_CMD_P2C_DEV_VID) {
            ASSERT_TRUE(pc.recv(&m));
            EXPECT_EQ(m.id, DUVO_CMD_P2C_DEV_NAME);
            char name[DUVO_DEVICE_NAME_SIZE];
            duvo_read_text(m.body.data(), m.body.size(), name, sizeof name);
            EXPECT_STREQ(name, "T48");
        }
        ASSERT_TRUE(pc.recv(&m));
        EXPECT_FALSE(m.framed_new);
        EXPECT_EQ(m.id, e.id);
        uint16_t v = 0;
        ASSERT_EQ(duvo_read_u16_net(m.body.data(), m.body.size(), &v), 0);
        EXPECT_EQ(v, e.value);
    }

    // The old-format identity trio; the answer follows the last of them.
    pc.send(DUVO_CMD_COM_SW_VERSION, "1.0.0.0");
    // The connect type goes as four raw bytes. The conversation id goes in a 48-byte field, zero
    // padded after "conv-old". ACTIVE_OK is expected only after this third message.
    pc.send_bytes(DUVO_CMD_C2P_PHONE_CONNECT_TYPE, {1, 0, 0, 0});
    std::vector<uint8_t> conv(48, 0);
    memcpy(conv.data(), "conv-old", 8);
    pc.send_bytes(DUVO_CMD_C2P_PAIR_CONV_ID, conv);
    ASSERT_TRUE(pc.recv(&m));
    EXPECT_EQ(m.id, DUVO_CMD_P2C_ACTIVE_OK);
    EXPECT_FALSE(m.framed_new);

    pc.send(DUVO_CMD_C2P_KEEP_ALIVE);
    ASSERT_TRUE(pc.recv(&m));
    EXPECT_EQ(m.id, DUVO_CMD_P2C_KEEP_ALIVE_RESPONSE);
    EXPECT_FALSE(m.framed_new);

    // Commands use the old binary bodies.
    command("hangup");
    ASSERT_TRUE(pc.recv(&m));
    ASSERT_EQ(m.id, DUVO_CMD_P2C_CALL_END);
    int hung_up = 0, need_clean = 0;
    duvo_read_call_end(0, m.body.data(), m.body.size(), &hung_up, &need_clean);
    EXPECT_EQ(hung_up, 1);
    command("pair-mode-switch 1");
    ASSERT_TRUE(pc.recv(&m));
    ASSERT_EQ(m.id, DUVO_CMD_P2C_PAIR_MODE_SWITCH);
    int mode = -1;
    ASSERT_EQ(duvo_read_pair_mode(0, m.body.data(), m.body.size(), &mode), 0);
    EXPECT_EQ(mode, 1);
    // Only new-framed messages log "seq=". No match anywhere proves nothing went either way in the
    // new framing.
    EXPECT_EQ(log_.count("seq="), 0u) << log_.all();
}

// Only whether the result is zero is compared. An exact match of the code must give zero. Wrong
// digits, or the first five of the six, must give nonzero.
TEST_F(PhoneSim, PairingCodeIsCheckedInBothFormats) {
    struct row {
        bool new_format;
        std::string sent;
        int expect_result;
    };
    const row rows[] = {
        {true, "482913", 0},
        {true, "111111", 1},
        {false, "482913", 0},
        {false, "48291", 1},
    };
    phone_sim_options o = plain();
    o.pair_mode = 1;
    o.pair_code = "482913";
    start(o);
    // The rows reuse one server with a fresh connection each. Waiting for " by the PC" after close
    // makes sure the server has dropped the old connection before the next row connects.
    for (const row &r : rows) {
        SCOPED_TRACE(r.sent + (r.new_format ? " new" : " old"));
        pc_client pc;
        connect(pc);
        if (r.new_format) {
            ASSERT_TRUE(pc.detect_new_format());
        }
        pc.send(DUVO_CMD_C2P_GET_PAIRING_MODE);
        pc_msg m;
        ASSERT_TRUE(pc.expect(DUVO_CMD_P2C_PAIRING_MODE_RESULT, &m));
        int mode = -1;
        ASSERT_EQ(duvo_read_pair_mode(r.new_format, m.body.data(), m.body.size(), &mode), 0);
        EXPECT_EQ(mode, 1);
        EXPECT_TRUE(log_.wait_for("pairing code: 482913"));

        if (r.new_format) {
            pc.send(DUVO_CMD_C2P_PIN_VERIFICATION, "{\"pair_code\":\"" + r.sent + "\"}");
        } else {
            // The old format sends the code as bare text rather than a JSON object.
            pc.send(DUVO_CMD_C2P_PIN_VERIFICATION, r.sent, false);
        }
        ASSERT_TRUE(pc.expect(DUVO_CMD_P2C_VERIFICATION_RESULT, &m));
        int result = -9;
        ASSERT_EQ(
            duvo_read_verification_result(r.new_format, m.body.data(), m.body.size(), &result),
            LINK_OK);
        EXPECT_EQ(result != 0, r.expect_result != 0);
        pc.close();
        ASSERT_TRUE(log_.wait_for(" by the PC"));
    }
}

TEST_F(PhoneSim, AcknowledgesAndFiltersRepeatsAndResendsItsOwn) {
    start(plain());
    pc_client pc;
    pc_msg paired;
    pair_new(pc, &paired);

    // The same keepalive twice: both acknowledged, answered once.
    pc.send(DUVO_CMD_C2P_KEEP_ALIVE, "", true, 40);
    pc.send(DUVO_CMD_C2P_KEEP_ALIVE, "", true, 40);
    pc_msg m;
    ASSERT_TRUE(pc.expect(DUVO_CMD_P2C_KEEP_ALIVE_RESPONSE, &m));
    // Waits 500 ms for another data message and expects none. Acknowledgements read meanwhile are
    // gathered in pc.acks, which the loop below counts.
    EXPECT_FALSE(pc.recv_data(&m, 500));
    size_t keepalive_acks = 0;
    for (const pc_msg &a : pc.acks) {
        keepalive_acks += a.id == DUVO_CMD_C2P_KEEP_ALIVE && a.seq == 40;
    }
    EXPECT_EQ(keepalive_acks, 2u);
    EXPECT_TRUE(log_.wait_for("<- DUVO_CMD_C2P_KEEP_ALIVE seq=40 dup"));

    // An answer left unacknowledged goes out again with the same sequence number.
    pc.send(DUVO_CMD_C2P_GET_DEV_INFO);
    // The test deliberately does not acknowledge first. The phone must send the same sequence and
    // body again on its own.
    pc_msg first;
    ASSERT_TRUE(pc.recv_data(&first));
    ASSERT_EQ(first.id, DUVO_CMD_P2C_DEV_INFO);
    pc_msg again;
    ASSERT_TRUE(pc.recv_data(&again));
    EXPECT_EQ(again.id, DUVO_CMD_P2C_DEV_INFO);
    EXPECT_EQ(again.seq, first.seq);
    EXPECT_EQ(again.body, first.body);
    EXPECT_TRUE(
        log_.wait_for("-> DUVO_CMD_P2C_DEV_INFO seq=" + std::to_string(first.seq) + " resend"));
    // Once acknowledged it stops; an acknowledgement of nothing changes nothing.
    pc.ack(first);
    // A hand-built acknowledgement for sequence 999, which the phone never sent. The test expects
    // it to be logged and to change nothing.
    pc.ack(pc_msg{DUVO_CMD_P2C_GRUU, true, DUVO_KIND_ACK, 2, 999, {}});
    ASSERT_TRUE(log_.wait_for("<- ack DUVO_CMD_P2C_DEV_INFO seq=" + std::to_string(first.seq)));
    ASSERT_TRUE(log_.wait_for("<- ack DUVO_CMD_P2C_GRUU seq=999"));
    // The count of resend lines is taken once both acknowledgements are logged. The drain below
    // then runs until 1.5 s pass with no data message. The count must not have grown.
    std::string resend = "DUVO_CMD_P2C_DEV_INFO seq=" + std::to_string(first.seq) + " resend";
    size_t resends = log_.count(resend);
    while (pc.recv_data(&m, 1500)) {
    }
    EXPECT_EQ(log_.count(resend), resends);
}

// Each row checks two things: whether the keepalive is acknowledged and whether it is answered.
// Without the answer option, the phone still acknowledges but sends no response. In silent mode,
// the phone does neither, yet it still logs the keepalive it received.
TEST_F(PhoneSim, KeepaliveAnswers) {
    struct row {
        const char *name;
        bool answer_option;
        bool silent;
        bool expect_ack;
        bool expect_answer;
    };
    const row rows[] = {
        {"answers", true, false, true, true},
        {"no-keepalive option", false, false, true, false},
        {"silent", true, true, false, false},
    };
    // Each row needs different options, so each starts its own server. It stops the server at the
    // end and clears srv_, so the next start and TearDown find no server left over.
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        phone_sim_options o = plain();
        o.answer_keepalive = r.answer_option;
        start(o);
        pc_client pc;
        pc_msg paired;
        pair_new(pc, &paired);
        if (r.silent) {
            command("silent");
            ASSERT_TRUE(log_.wait_for("# silent"));
        }
        // Drops the acknowledgements gathered during pairing, so only the keepalive's own
        // acknowledgement is counted.
        pc.acks.clear();
        pc.send(DUVO_CMD_C2P_KEEP_ALIVE);
        pc_msg m;
        bool answered = false;
        while (pc.recv_data(&m, 700)) answered |= m.id == DUVO_CMD_P2C_KEEP_ALIVE_RESPONSE;
        EXPECT_EQ(answered, r.expect_answer);
        bool acked = false;
        for (const pc_msg &a : pc.acks) acked |= a.id == DUVO_CMD_C2P_KEEP_ALIVE;
        EXPECT_EQ(acked, r.expect_ack);
        EXPECT_TRUE(log_.wait_for("<- DUVO_CMD_C2P_KEEP_ALIVE seq="));
        pc.close();
        phone_sim_server_stop(srv_);
        srv_ = nullptr;
    }
}

// Each row pairs a command line with the message id and body it should produce. Bodies are
// compared as phone_sim_body_text renders them: compact JSON, a quoted string for plain text,
// "hex:" for raw bytes, or empty for no body. A command may name the message by decimal number,
// hex number or name.
TEST_F(PhoneSim, CommandsSendTheirPhoneMessages) {
    struct row {
        const char *line;
        uint8_t id;
        const char *body;  // compact JSON as logged, or null for no body
    };
    const row rows[] = {
        {"hangup", DUVO_CMD_P2C_CALL_END, "{\"hung_up\":1,\"need_clean\":1}"},
        {"zoom 0 7", DUVO_CMD_P2C_ZOOM_COMMAND, "{\"command\":0,\"value\":7}"},
        {"unpair", DUVO_CMD_COM_UN_PAIR, nullptr},
        {"active-failed", DUVO_CMD_P2C_ACTIVE_FAILED, nullptr},
        {"active-ok", DUVO_CMD_P2C_ACTIVE_OK, nullptr},
        {"send 33 {\"device_gruu\": \"sip:x\"}", DUVO_CMD_P2C_GRUU, "{\"device_gruu\":\"sip:x\"}"},
        {"send DUVO_CMD_P2C_SIP_VERSION 2.1", DUVO_CMD_P2C_SIP_VERSION, "\"2.1\""},
        {"send 0x3d hex:0102ff", DUVO_CMD_P2C_ACC_SIGN_OUT, "hex:0102ff"},
        {"pair-mode-switch 1", DUVO_CMD_P2C_PAIR_MODE_SWITCH, "{\"pair_mode\":1}"},
    };
    start(plain());
    pc_client pc;
    pc_msg paired;
    pair_new(pc, &paired);
    for (const row &r : rows) {
        SCOPED_TRACE(r.line);
        command(r.line);
        pc_msg m;
        ASSERT_TRUE(pc.expect(r.id, &m));
        EXPECT_EQ(phone_sim_body_text(m.body.data(), m.body.size()), r.body ? r.body : "");
        // JSON bodies must end in a NUL byte. It is not part of the rendered text compared above.
        if (r.body && r.body[0] == '{') {
            EXPECT_EQ(m.body.back(), 0);
        }
    }
    // The switched mode is what the phone reports from now on.
    pc.send(DUVO_CMD_C2P_GET_PAIRING_MODE);
    pc_msg m;
    ASSERT_TRUE(pc.expect(DUVO_CMD_P2C_PAIRING_MODE_RESULT, &m));
    int mode = -1;
    duvo_read_pair_mode(1, m.body.data(), m.body.size(), &mode);
    EXPECT_EQ(mode, 1);

    // Bad lines are reported and change nothing.
    for (const char *bad : {"zoom 1", "send 300 x", "send 33 {broken", "dance", "sleep 5"}) {
        command(bad);
        EXPECT_TRUE(log_.wait_for("! ")) << bad;
    }
    // "close" ends only the current connection. The server keeps listening, as the next pairing
    // shows, whereas "quit" ends the whole server.
    command("close");
    EXPECT_TRUE(pc.wait_closed());
    EXPECT_TRUE(log_.wait_for("closed by command"));

    // The next connection pairs afresh.
    pc_client next;
    pair_new(next, &paired);
    command("quit");
    // The result 1 is expected once "quit" has ended the server within TEST_WAIT_MS, and the open
    // connection is closed with it.
    EXPECT_EQ(phone_sim_server_wait(srv_, TEST_WAIT_MS), 1);
    EXPECT_TRUE(next.wait_closed());
}

TEST_F(PhoneSim, NewConnectionReplacesTheOldOne) {
    // The PC keeps one connection to its phone: when it connects again, the
    // old connection is over even if its close never arrived.
    start(plain());
    pc_client first, second;
    pc_msg paired;
    pair_new(first, &paired);
    // The second pairing must close the first connection. It must also log the replacement exactly
    // once.
    pair_new(second, &paired);
    EXPECT_TRUE(first.wait_closed());
    EXPECT_EQ(log_.count("replaced by a new connection"), 1u);
    second.send(DUVO_CMD_C2P_KEEP_ALIVE);
    pc_msg m;
    EXPECT_TRUE(second.expect(DUVO_CMD_P2C_KEEP_ALIVE_RESPONSE, &m));
}

TEST_F(PhoneSim, BadInputIsDroppedAndTheConnectionGoesOn) {
    start(plain());
    pc_client pc;
    pc_msg paired;
    pair_new(pc, &paired);

    // A header announcing more than any message may carry.
    uint8_t bogus[DUVO_NEW_HEADER_SIZE];
    // The header announces a body of 100000 bytes, more than any message may carry. The server
    // logs this, drops it and keeps the connection, which the keepalive at the end proves.
    duvo_new_header h{DUVO_CMD_C2P_KEEP_ALIVE, DUVO_KIND_DATA, 0, 2, 77, 100000};
    duvo_encode_new_header(bogus, &h);
    pc.send_raw(bogus, sizeof bogus);
    EXPECT_TRUE(log_.wait_for("! header of DUVO_CMD_C2P_KEEP_ALIVE announces 100000"));

    // A message split over two writes is put together again.
    uint8_t frame[DUVO_MSG_MAX];
    std::string body = "{\"pc_status\":4}";
    // The length counts the terminating NUL, hence the + 1. c_str supplies that NUL to
    // duvo_frame_new.
    duvo_new_header u{DUVO_CMD_C2P_UPDATE_PC_STATUS, DUVO_KIND_DATA, 0, 2, 78,
                      uint32_t(body.size() + 1)};
    size_t n = duvo_frame_new(frame, sizeof frame, &u, body.c_str());
    // Only 5 bytes go first, fewer than a whole header. The server has to hold the partial bytes
    // until the rest arrives.
    pc.send_raw(frame, 5);
    pc.send_raw(frame + 5, n - 5);
    EXPECT_TRUE(log_.wait_for("<- DUVO_CMD_C2P_UPDATE_PC_STATUS seq=78 {\"pc_status\":4}"));

    pc.send(DUVO_CMD_C2P_KEEP_ALIVE);
    pc_msg m;
    EXPECT_TRUE(pc.expect(DUVO_CMD_P2C_KEEP_ALIVE_RESPONSE, &m));
}

// A stand-in media endpoint that records what it was asked.
struct fake_media {
    // Counters for each hook, and a copy of the last request. The test reads them only after the
    // server has stopped.
    int active_calls = 0, inactive_calls = 0, closed_calls = 0;
    phone_sim_device_active last;
    // Copies the request and answers with RTP port 40002 and a fixed key. The tests then expect
    // exactly these values in CALL_START.
    static int active(void *ctx, const phone_sim_device_active *req, phone_sim_call_start *ans) {
        auto *f = static_cast<fake_media *>(ctx);
        f->active_calls++;
        f->last = *req;
        ans->rtp_port = 40002;
        ans->srtp_key = "1 AES_CM_128_HMAC_SHA1_80 inline:phonekey";
        return 1;
    }
    static void inactive(void *ctx) { static_cast<fake_media *>(ctx)->inactive_calls++; }
    static void closed(void *ctx) { static_cast<fake_media *>(ctx)->closed_calls++; }
};

TEST_F(PhoneSim, DeviceActiveGoesToTheMediaEndpoint) {
    fake_media media;
    // The hooks are given in the order active, inactive, closed, then the context pointer and a
    // null last member.
    phone_sim_media_hooks hooks{fake_media::active, fake_media::inactive, fake_media::closed,
                                &media, nullptr};
    start(plain(), &hooks);
    pc_client pc;
    pc_msg paired;
    pair_new(pc, &paired);

    pc.send(DUVO_CMD_C2P_DEVICE_ACTIVE,
            "{\"rtp_port\":40000,\"srtp_key\":\"1 AES_CM_128_HMAC_SHA1_80 inline:pckey\","
            "\"codec_name\":\"L16PCM\",\"codec_samplerate\":16000}");
    pc_msg m;
    ASSERT_TRUE(pc.expect(DUVO_CMD_P2C_CALL_START, &m));
    uint32_t port = 0;
    char key[DUVO_KEY_SIZE];
    ASSERT_EQ(duvo_read_call_start(1, m.body.data(), m.body.size(), &port, key), 0);
    EXPECT_EQ(port, 40002u);
    EXPECT_STREQ(key, "1 AES_CM_128_HMAC_SHA1_80 inline:phonekey");

    pc.send(DUVO_CMD_C2P_DEVICE_UN_ACTIVE);
    ASSERT_TRUE(log_.wait_for("<- DUVO_CMD_C2P_DEVICE_UN_ACTIVE"));
    pc.close();
    ASSERT_TRUE(log_.wait_for(" by the PC")) << log_.all();
    phone_sim_server_stop(srv_);  // the loop thread is done with the hooks
    srv_ = nullptr;
    EXPECT_EQ(media.active_calls, 1);
    EXPECT_EQ(media.last.pc_rtp_port, 40000u);
    EXPECT_EQ(media.last.srtp_key, "1 AES_CM_128_HMAC_SHA1_80 inline:pckey");
    EXPECT_EQ(media.last.codec_samplerate, 16000);
    EXPECT_EQ(media.last.pc_ip.rfind("127.0.0.1:", 0), 0u);
    EXPECT_EQ(media.inactive_calls, 1);
    // The closed hook fires once, from the PC closing its connection.
    EXPECT_EQ(media.closed_calls, 1);
}

TEST_F(PhoneSim, DeviceActiveInTheOldFormat) {
    fake_media media;
    phone_sim_media_hooks hooks{fake_media::active, fake_media::inactive, fake_media::closed,
                                &media, nullptr};
    phone_sim_options o = plain();
    o.new_format = false;
    start(o, &hooks);
    pc_client pc;
    connect(pc);
    // Port in network order, then the key text in a 128-byte field.
    std::vector<uint8_t> body(4 + DUVO_KEY_SIZE, 0);
    // The port occupies four bytes with the upper two zero: 0x9c40 is 40000.
    body[2] = 0x9c;
    body[3] = 0x40;  // 40000
    // Copies the 36 characters of the key without a NUL. The zero-filled rest of the 128-byte
    // field ends the text.
    memcpy(body.data() + 4, "1 AES_CM_128_HMAC_SHA1_80 inline:old", 36);
    pc.send_bytes(DUVO_CMD_C2P_DEVICE_ACTIVE, body);
    pc_msg m;
    ASSERT_TRUE(pc.expect(DUVO_CMD_P2C_CALL_START, &m));
    EXPECT_FALSE(m.framed_new);
    uint32_t port = 0;
    char key[DUVO_KEY_SIZE];
    ASSERT_EQ(duvo_read_call_start(0, m.body.data(), m.body.size(), &port, key), 0);
    EXPECT_EQ(port, 40002u);
    EXPECT_STREQ(key, "1 AES_CM_128_HMAC_SHA1_80 inline:phonekey");
    // Stopping the server first means the server thread is no longer writing media.last when it is
    // read.
    phone_sim_server_stop(srv_);
    srv_ = nullptr;
    EXPECT_EQ(media.last.pc_rtp_port, 40000u);
    EXPECT_EQ(media.last.srtp_key, "1 AES_CM_128_HMAC_SHA1_80 inline:old");
}

// Without media hooks, the phone logs the PC's port and sends no CALL_START.
TEST_F(PhoneSim, DeviceActiveWithoutMediaEndpointIsNotAnswered) {
    start(plain());
    pc_client pc;
    pc_msg paired;
    pair_new(pc, &paired);
    pc.send(DUVO_CMD_C2P_DEVICE_ACTIVE, "{\"rtp_port\":40000,\"srtp_key\":\"\"}");
    EXPECT_TRUE(log_.wait_for("# no media endpoint: PC media port 40000 not answered"));
    pc_msg m;
    EXPECT_FALSE(pc.recv_data(&m, 300));
}

}  // namespace
