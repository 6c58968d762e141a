// The phone session against a scripted phone on loopback, with a device
// double behind the session's device operations and a hand-driven clock for
// the session's timers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "bus/duvo_cmd.h"
#include "device_double.h"
#include "fake_phone.h"
#include "link/pair_manager_impl.h"
#include "platform/config.h"
#include "platform/log.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Identity JSON that the scripted phone sends as P2C_PAIRED_INFO in pair_to_paired_info. After it
// arrives, the session asks for the pairing mode.
const char *const PAIRED_INFO =
    R"({"phone_ip":"127.0.0.1","phone_mac":"02:00:5E:AA:BB:CC","phone_name":"Desk","pair_conv_id":"phone-conv"})";
// Device info sent as P2C_DEV_INFO. HandshakeCallControlAndPhoneUnpair checks that name, vid, pid,
// rev and sample rate reach the device double and that update_url reaches the config, so editing a
// field here changes those expectations too.
const char *const DEV_INFO =
    R"J({"sw_version":"1.2.3","update_url":"http://u/(9.9.9.9)","device_gruu":"sip:x","device_name":"Desk Phone","sip_version":"2.0","codec_name":"L16PCM","device_vid":4660,"device_pid":22136,"device_rev":256,"codec_samplerate":16000})J";

// Collects the pair manager's observer callbacks under one lock and lets tests block on them
// through the condition variable. statuses keeps the whole history, so since() can cut out what
// happened after a mark.
struct Recorder {
    std::mutex lock;
    std::condition_variable cv;
    std::vector<int> statuses;
    std::vector<int> notes;  // kinds other than status

    // Static trampoline registered with pair_manager_set_observer, with the Recorder as ctx. It
    // runs on the session's thread, so each push happens under the lock and wakes every waiter.
    static void observer(void *ctx, int kind, int value) {
        Recorder *r = static_cast<Recorder *>(ctx);
        std::lock_guard<std::mutex> g(r->lock);
        if (kind == NOTIFY_PAIR_STATUS)
            r->statuses.push_back(value);
        else
            r->notes.push_back(kind);
        r->cv.notify_all();
    }
    // True only when the latest status equals s within t. A matching status that has already been
    // followed by another one does not count, so waiting for a brief status after it has passed
    // fails.
    bool wait_status(int s, std::chrono::milliseconds t = 10s) {
        std::unique_lock<std::mutex> g(lock);
        return cv.wait_for(g, t, [&] { return !statuses.empty() && statuses.back() == s; });
    }
    // True once any note of this kind has arrived, including before the call. Notes are never
    // consumed, so a second wait for the same kind returns at once.
    bool wait_note(int kind, std::chrono::milliseconds t = 10s) {
        std::unique_lock<std::mutex> g(lock);
        return cv.wait_for(g, t, [&] {
            for (int n : notes)
                if (n == kind) return true;
            return false;
        });
    }
    // Statuses from index from onward. from is clamped to the size, so a mark past the end yields
    // an empty vector instead of an invalid iterator. For example, history {PAIRING, PAIRED} with
    // from 1 gives {PAIRED}.
    std::vector<int> since(size_t from) {
        std::lock_guard<std::mutex> g(lock);
        return std::vector<int>(statuses.begin() + long(std::min(from, statuses.size())),
                                statuses.end());
    }
};

// Each test gets a fresh temporary APPDATA, a listening fake phone, a device double and a pair
// manager. fake_now is static because the clock callback is a captureless lambda and cannot reach
// the fixture.
struct Session : ::testing::Test {
    TempDir dir;
    FakePhone phone;
    DeviceDouble device;
    Recorder rec;
    pair_manager *pm = nullptr;
    static std::atomic<uint64_t> fake_now;

    // Puts the ini under the temporary APPDATA with the fake phone's port, so the session dials
    // the loopback listener. extra lines are appended inside [common].
    void write_ini(const std::string &extra) {
        std::string folder = dir.path() + "/Mirelta/Ostrelle";
        std::filesystem::create_directories(folder);
        write_file(folder + "/Quellin.ini", "[common]\nAutoIP=0\nTransType=0\nPhonePort=" +
                                                std::to_string(phone.port()) + "\n" + extra);
    }
    // Order matters: APPDATA must point at the temporary directory before the ini path is reset
    // and the config loaded, and the observer and clock are set before any test starts a pair.
    void SetUp() override {
        setenv("APPDATA", dir.path().c_str(), 1);
        config_set_ini_path("");
        config_change_in_memory([&](config_values &v) { v.trans_type = 1; });
        write_ini("PhoneIP=127.0.0.1\n");
        config_load();
        // The device double's install() supplies the device operations the session calls.
        ASSERT_EQ(pair_manager_init(&pm, device.install()), 0);
        pair_manager_set_observer(pm, 1, Recorder::observer, &rec);
        // The session's timers read fake_now instead of the real clock, and only advance() moves
        // it.
        pair_manager_set_timer_clock(
            pm, [](void *) { return fake_now.load(); }, nullptr);
    }
    // Quits the session, then polls ReleasePairManager until it returns 1, at most 200 times 50 ms
    // apart (about 10 s). Only after that is the double uninstalled.
    void TearDown() override {
        pair_manager_quit(pm);
        for (int i = 0; i < 200 && ReleasePairManager(pm) != 1; ++i)
            std::this_thread::sleep_for(50ms);
        DeviceDouble::uninstall();
    }
    // Moves the session's timer clock on and gives the tick thread time to run.
    void advance(uint64_t ms) {
        fake_now += ms;
        // Real time for the tick thread to notice the new clock value. Checks that expect a timer
        // to have fired rely on this pause.
        std::this_thread::sleep_for(200ms);
    }

    // From the start to the phone's identity, in the new format.
    void pair_to_paired_info() {
        // The PC's first message is an old-framed DETECT_NEW_FORMATE. The phone announces the new
        // format and switches its own framing before reading again, so PAIR_DETECT arrives
        // new-framed with sequence number 1.
        ASSERT_EQ(StartPair(pm), 0);
        ASSERT_TRUE(phone.accept_pc());
        pc_msg m;
        ASSERT_TRUE(phone.read(&m));
        EXPECT_EQ(m.id, DUVO_CMD_C2P_DETECT_NEW_FORMATE);
        EXPECT_FALSE(m.new_framing);
        phone.send(DUVO_CMD_P2C_NOTIFY_SUPPORT_XML);
        phone.set_new_framing(true);
        ASSERT_TRUE(phone.read_until(DUVO_CMD_C2P_PAIR_DETECT, &m));
        EXPECT_TRUE(m.new_framing);
        EXPECT_EQ(m.seq, 1u);
        phone.send_json(DUVO_CMD_P2C_PAIRED_INFO, PAIRED_INFO);
        ASSERT_TRUE(phone.read_until(DUVO_CMD_C2P_GET_PAIRING_MODE));
    }

    // With pair_mode 0 the session goes straight to device info. Its config message must carry the
    // config's conv_id; PAIRED then follows, and the phone's ACTIVE_OK moves the status to
    // PAIREDSIGNIN.
    void pair_to_signed_in() {
        pair_to_paired_info();
        phone.send_json(DUVO_CMD_P2C_PAIRING_MODE_RESULT, R"({"pair_mode":0})");
        ASSERT_TRUE(phone.read_until(DUVO_CMD_C2P_GET_DEV_INFO));
        phone.send_json(DUVO_CMD_P2C_DEV_INFO, DEV_INFO);
        pc_msg cfg;
        ASSERT_TRUE(phone.read_until(DUVO_CMD_C2P_DUVO_CFG, &cfg));
        EXPECT_NE(cfg.body.find(config_get().conv_id), std::string::npos) << cfg.body;
        ASSERT_TRUE(rec.wait_status(STATUS_PAIRED));
        phone.send(DUVO_CMD_P2C_ACTIVE_OK);
        ASSERT_TRUE(rec.wait_status(STATUS_PAIREDSIGNIN));
    }

    // The ids the PC sends until it closes the connection, keepalives left out.
    std::vector<int> ids_until_close() {
        // Reading stops when a read gets nothing for 3000 ms or the connection closes. Keepalives
        // are dropped because their number depends on timing.
        std::vector<int> ids;
        pc_msg m;
        while (phone.read(&m, 3000))
            if (m.id != DUVO_CMD_C2P_KEEP_ALIVE) ids.push_back(m.id);
        return ids;
    }
};
// Shared by all tests and only ever increased, so each test's timers run relative to wherever the
// previous test left the clock.
std::atomic<uint64_t> Session::fake_now{1000000};

TEST_F(Session, HandshakeCallControlAndPhoneUnpair) {
    pair_to_signed_in();
    EXPECT_EQ(device.name, "Desk Phone");
    EXPECT_EQ(device.vid, 4660);
    EXPECT_EQ(device.pid, 22136);
    EXPECT_EQ(device.rev, 256);
    EXPECT_EQ(device.rate, 16000);
    EXPECT_EQ(device.srtp, 1);
    EXPECT_EQ(config_get().update_url, "http://u/(9.9.9.9)");

    // The phone's call commands reach the device.
    struct {
        const char *json;
        int up, down, end;
    } zoom[] = {{R"({"command":0,"value":7})", 4, 0, 4}, {R"({"command":1,"value":-3})", 4, 0, 0}};
    for (auto &z : zoom) {
        phone.send_json(DUVO_CMD_P2C_ZOOM_COMMAND, z.json);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(device.hid.zoom_vol_up, z.up) << z.json;
        EXPECT_EQ(device.hid.zoom_vol_down, z.down) << z.json;
        EXPECT_EQ(device.hid.zoom_vol_end, z.end) << z.json;
    }
    phone.send_json(DUVO_CMD_P2C_CALL_START,
                    R"({"rtp_port":41000,"strp_key":"1 AES_CM_128_HMAC_SHA1_80 inline:abc"})");
    phone.send_json(DUVO_CMD_P2C_CALL_END, R"({"hung_up":1,"need_clean":1})");
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(device.called("rtp_create:41000:1 AES_CM_128_HMAC_SHA1_80 inline:abc"));
    EXPECT_EQ(device.hid.hungup, 1);

    // The syslog request names this PC's address on the phone connection.
    ASSERT_EQ(SetPhoneSyslog(pm, 1), 0);
    pc_msg sys;
    ASSERT_TRUE(phone.read_until(DUVO_CMD_C2P_SYSLOG_UPDATE, &sys));
    EXPECT_NE(sys.body.find("16777343"), std::string::npos)
        << "127.0.0.1 as the wire reads it: " << sys.body;

    // Mark taken before the unpair, so the status check below covers only the unpair.
    size_t before = rec.since(0).size();
    phone.send(DUVO_CMD_COM_UN_PAIR);
    // The PC closes first, then tells the phone it is leaving, in this order.
    EXPECT_EQ(ids_until_close(),
              (std::vector<int>{DUVO_CMD_COM_CLOSE_FD, DUVO_CMD_C2P_DEVICE_UN_ACTIVE,
                                DUVO_CMD_COM_UN_PAIR, DUVO_CMD_COM_CLOSE_FD}));
    ASSERT_TRUE(rec.wait_status(STATUS_IDLE));
    // Exactly UNPAIRING then IDLE, with no other status in between.
    EXPECT_EQ(rec.since(before), (std::vector<int>{STATUS_UNPAIRING, STATUS_IDLE}));
    EXPECT_EQ(pair_manager_unpair_reason(pm), UNPAIR_PHONE_UNPAIRED);
    EXPECT_TRUE(device.called("stop"));
    EXPECT_TRUE(device.called("deinit"));
    // No sent message is left awaiting an acknowledgement, and the socket is released.
    EXPECT_EQ(pm->link.sent_list.Count(), 0u);
    EXPECT_EQ(pm->conn.sock, PHONE_CONN_NO_SOCKET);
}

// The phone never answers the detect. At 1400 ms of fake time nothing more is sent; at 1500 ms the
// session falls back and sends an old-framed PAIR_DETECT with an empty body.
TEST_F(Session, OldFormatPhoneGetsPairDetectAfterFallback) {
    ASSERT_EQ(StartPair(pm), 0);
    ASSERT_TRUE(phone.accept_pc());
    pc_msg m;
    ASSERT_TRUE(phone.read(&m));
    ASSERT_TRUE(rec.wait_status(STATUS_PAIRING));
    advance(1400);
    // The 300 ms is real time, only for the read; the fake clock does not move during it.
    EXPECT_FALSE(phone.read(&m, 300)) << "nothing before 1.5 s";
    advance(100);
    ASSERT_TRUE(phone.read(&m, 2000));
    EXPECT_EQ(m.id, DUVO_CMD_C2P_PAIR_DETECT);
    EXPECT_FALSE(m.new_framing);
    EXPECT_TRUE(m.body.empty());
}

TEST_F(Session, SilentPhoneEndsTheSessionAfterThreeMissedTicks) {
    pair_to_paired_info();
    phone.set_silent(true);
    pc_msg m;
    // Each 3000 ms advance gets a keepalive with no answer, and the status stays PAIRING through
    // three of them. The fourth advance ends the session with UNPAIR_PHONE_SILENT.
    for (int tick = 0; tick < 3; ++tick) {
        advance(3000);
        ASSERT_TRUE(phone.read_until(DUVO_CMD_C2P_KEEP_ALIVE, &m, 3000)) << "tick " << tick;
        EXPECT_EQ(pair_manager_status(pm), STATUS_PAIRING);
    }
    advance(3000);
    ASSERT_TRUE(rec.wait_status(STATUS_IDLE));
    EXPECT_EQ(pair_manager_unpair_reason(pm), UNPAIR_PHONE_SILENT);
    // The pending pair-code flag is cleared when the session ends.
    EXPECT_EQ(pm->need_inpurt_pair_code, 0);
}

TEST_F(Session, CancelledPairingCodeEndsTheSessionInOrder) {
    pair_to_paired_info();
    phone.send_json(DUVO_CMD_P2C_PAIRING_MODE_RESULT, R"({"pair_mode":1})");
    ASSERT_TRUE(rec.wait_note(NOTIFY_NEED_PAIR_CODE));
    // Choice -1 with no code cancels the pairing-code prompt and leads to the close sequence
    // checked below.
    ASSERT_EQ(SendPairCode(pm, -1, nullptr, 0), 0);
    EXPECT_EQ(ids_until_close(),
              (std::vector<int>{DUVO_CMD_C2P_CANCEL_PAIRING_CODE, DUVO_CMD_C2P_PAIR_CANCELLED,
                                DUVO_CMD_C2P_DEVICE_UN_ACTIVE, DUVO_CMD_COM_UN_PAIR,
                                DUVO_CMD_COM_CLOSE_FD}));
    ASSERT_TRUE(rec.wait_status(STATUS_IDLE));
    EXPECT_EQ(pair_manager_unpair_reason(pm), UNPAIR_USER);
}

// Result 1 reports PIN_FAILED without ending the session. A later result 0 lets pairing go on to
// device info.
TEST_F(Session, PairingCodeIsSentAndAWrongOneReported) {
    pair_to_paired_info();
    phone.send_json(DUVO_CMD_P2C_PAIRING_MODE_RESULT, R"({"pair_mode":1})");
    ASSERT_TRUE(rec.wait_note(NOTIFY_NEED_PAIR_CODE));
    ASSERT_EQ(SendPairCode(pm, 1, "123456", 6), 0);
    pc_msg m;
    ASSERT_TRUE(phone.read_until(DUVO_CMD_C2P_PIN_VERIFICATION, &m));
    EXPECT_NE(m.body.find("123456"), std::string::npos);
    phone.send_json(DUVO_CMD_P2C_VERIFICATION_RESULT, R"({"pair_code_ver_result":1})");
    EXPECT_TRUE(rec.wait_status(STATUS_PIN_FAILED));
    phone.send_json(DUVO_CMD_P2C_VERIFICATION_RESULT, R"({"pair_code_ver_result":0})");
    EXPECT_TRUE(phone.read_until(DUVO_CMD_C2P_GET_DEV_INFO));
}

TEST_F(Session, DeviceThatCannotBeCreatedEndsTheSession) {
    // Device creation fails after DEV_INFO. The session reports USB_INIT_FAIL and goes idle with
    // UNPAIR_USB_FAILED.
    device.fail_plugin = true;
    pair_to_paired_info();
    phone.send_json(DUVO_CMD_P2C_PAIRING_MODE_RESULT, R"({"pair_mode":0})");
    ASSERT_TRUE(phone.read_until(DUVO_CMD_C2P_GET_DEV_INFO));
    phone.send_json(DUVO_CMD_P2C_DEV_INFO, DEV_INFO);
    ASSERT_TRUE(rec.wait_note(NOTIFY_USB_INIT_FAIL));
    ASSERT_TRUE(rec.wait_status(STATUS_IDLE));
    EXPECT_EQ(pair_manager_unpair_reason(pm), UNPAIR_USB_FAILED);
    EXPECT_TRUE(device.called("deinit")) << "a half-made device is still released";
}

TEST_F(Session, PhoneWithoutTlsGetsPlainTcpUnlessTlsIsRequired) {
    struct {
        const char *require;  // the RequireTls line, or none
        int trans_type_after;
        bool falls_back;
    } cases[] = {{"", 0, true}, {"RequireTls=1\n", 1, false}};
    const std::string ini = dir.path() + "/Mirelta/Ostrelle/Quellin.ini";
    LogCapture log;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.require);
        log.clear();
        // A listener of its own: no connection left over from the last case.
        auto old_phone = std::make_unique<FakePhone>();
        write_file(ini, "[common]\nAutoIP=0\nTransType=1\nPhoneIP=127.0.0.1\nPhonePort=" +
                            std::to_string(old_phone->port()) + "\n" + c.require);
        size_t mark = rec.since(0).size();
        ASSERT_EQ(StartPair(pm), 0);
        ASSERT_TRUE(old_phone->accept_pc());
        // An old phone answers the TLS hello in plain TCP.
        old_phone->send(DUVO_CMD_P2C_NOTIFY_SUPPORT_XML, "not a TLS record");
        // The session ends: its statuses since the start end idle.
        auto ended = [&] {
            auto s = rec.since(mark);
            return !s.empty() && s.back() == STATUS_IDLE;
        };
        // Polls up to 100 times 100 ms, about 10 s, for the session to reach idle.
        for (int i = 0; i < 100 && !ended(); ++i) std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(ended()) << ::testing::PrintToString(rec.since(mark)) << log.text();
        std::string saved = read_file(ini);
        EXPECT_NE(saved.find("TransType=" + std::to_string(c.trans_type_after)), std::string::npos)
            << saved;
        EXPECT_EQ(saved.find("RequireTls=1") != std::string::npos,
                  std::string(c.require) == "RequireTls=1\n")
            << "RequireTls is never written: " << saved;
        if (c.falls_back) {
            EXPECT_EQ(pair_manager_unpair_reason(pm), UNPAIR_TRANSPORT_SWITCHED);
            EXPECT_EQ(log.level_of("falling back to plain TCP"), LL_WARN);
            EXPECT_NE(log.level_of("phone 127.0.0.1"), -1);
        } else {
            EXPECT_EQ(pair_manager_unpair_reason(pm), UNPAIR_CONNECT_FAILED);
            EXPECT_EQ(log.level_of("falling back to plain TCP"), -1);
            EXPECT_EQ(log.level_of("RequireTls"), LL_ERR);
        }
    }
}

// An ini without PhoneIP plus phone_ip 0 in memory. StartPair still returns 0, but nothing
// connects within 500 ms and no status is reported.
TEST_F(Session, NoPhoneAddressStaysIdle) {
    write_ini("");
    config_change_in_memory([&](config_values &v) { v.phone_ip = 0; });
    ASSERT_EQ(StartPair(pm), 0);
    EXPECT_FALSE(phone.accept_pc(500));
    EXPECT_TRUE(rec.since(0).empty());
    EXPECT_EQ(pair_manager_unpair_reason(pm), UNPAIR_USER);
}

// Checks the version-5 layout: 36 characters, dashes at 8, 13, 18 and 23, '5' at 14, one of 8, 9,
// a, b at 19. All 200 ids must differ.
TEST(ConvId, VersionFiveLayout) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        // 36 characters plus the terminator.
        char id[37];
        conv_id_generate(id);
        std::string s(id);
        ASSERT_EQ(s.size(), 36u);
        EXPECT_EQ(s[14], '5');
        EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
        for (int dash : {8, 13, 18, 23}) EXPECT_EQ(s[size_t(dash)], '-');
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
