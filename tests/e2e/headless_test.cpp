// The headless program pairing with the phone simulator, both as real
// processes on loopback, each with its own options.
#include <gtest/gtest.h>

#include <signal.h>
#include <filesystem>
#include <fstream>

#include "child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Every program these tests start (phone-sim and ostrelle) is taken from this build directory.
const std::string BIN = OSTRELLE_BIN_DIR;

// Each test gets its own temporary folder, passed to the program as APPDATA, and its own pair of
// free ports, so no state or port is shared between tests.
struct Headless : ::testing::Test {
    TempDir dir;
    // Picked once when the fixture is built, so the ini file and the simulator's --port agree on
    // the same number.
    int phone_port = free_port();
    int usbip_port = free_port();

    std::string data() const { return dir.path() + "/Mirelta/Ostrelle"; }
    std::string log() const { return read_file(data() + "/Quellin.log"); }

    // Call before ostrelle(): the ini points the program at the simulator on loopback with
    // AutoIP=0, and extra is appended last, e.g. "TransType=1\n" to choose the transport.
    void write_ini(const std::string &extra) {
        std::filesystem::create_directories(data());
        write_file(data() + "/Quellin.ini",
                   "[common]\nAutoIP=0\nPhoneIP=127.0.0.1\nPhonePort=" +
                       std::to_string(phone_port) + "\nUsbipPort=" + std::to_string(usbip_port) +
                       "\nSyslogPort=" + std::to_string(free_port(true)) + "\n" + extra);
    }
    // The given options follow the binary and --port; waiting for "listening" keeps the program
    // from starting before the simulator accepts. EXPECT rather than ASSERT still returns the
    // process on a timeout.
    std::unique_ptr<ChildProcess> phone(std::vector<std::string> args) {
        args.insert(args.begin(), {BIN + "/phone-sim", "--port", std::to_string(phone_port)});
        auto p = std::make_unique<ChildProcess>(args);
        EXPECT_TRUE(p->wait_for("listening", 5s)) << p->output();
        return p;
    }
    // APPDATA is the temporary folder, so the program's data folder is the one data() and log()
    // read.
    std::unique_ptr<ChildProcess> ostrelle() {
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{BIN + "/ostrelle", "--headless"},
            std::vector<std::string>{"APPDATA=" + dir.path()});
    }
};

// TLS on both sides; after pairing, SIGTERM must end the program with exit code 0 in under a
// second, after it has unpaired and closed the connection to the phone.
TEST_F(Headless, NewFormatPhoneOverTlsPairsAndSigtermEndsInOrder) {
    write_ini("TransType=1\n");
    auto sim = phone({"--tls"});
    auto pc = ostrelle();
    ASSERT_TRUE(pc->wait_for("status: STATUS_PAIRING", 10s)) << pc->output();
    ASSERT_TRUE(sim->wait_for("DUVO_CMD_C2P_GET_DEV_INFO", 10s)) << sim->output();
    // The device is created where the session would plug it in.
    ASSERT_TRUE(pc->wait_for("status: STATUS_PAIRED", 10s)) << pc->output() << log();
    EXPECT_NE(log().find("SSL_connect success"), std::string::npos) << log();
    EXPECT_NE(log().find("recv cmd <==== DUVO_CMD_P2C_PAIRED_INFO"), std::string::npos);

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(pc->stop(SIGTERM, 5s), 0) << pc->output();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "ends in order within a second";
    EXPECT_NE(pc->output().find("status: STATUS_UNPAIRING"), std::string::npos);
    EXPECT_TRUE(sim->wait_for("DUVO_CMD_COM_CLOSE_FD", 3s)) << sim->output();
    EXPECT_NE(log().find("DealWithExit StopPair"), std::string::npos);
}

// In the old framing the simulator must see the detect, then a pair detect 1.2 to 3 s later, both
// marked "old".
TEST_F(Headless, OldFormatPhoneGetsPairDetectInTheOldFraming) {
    write_ini("TransType=0\n");
    auto sim = phone({"--plain", "--old-format"});
    auto pc = ostrelle();
    ASSERT_TRUE(sim->wait_for("<- DUVO_CMD_C2P_DETECT_NEW_FORMATE old", 10s)) << sim->output();
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(sim->wait_for("<- DUVO_CMD_C2P_PAIR_DETECT old", 5s)) << sim->output();
    auto waited = std::chrono::steady_clock::now() - t0;
    // The gap is measured from the moment the detect was seen, so the lower bound excludes an
    // immediate retry and the upper bound excludes a stall.
    EXPECT_GT(waited, 1200ms);
    EXPECT_LT(waited, 3000ms);
}

// With --pair-mode 1 the program asks for the code on standard input; a wrong code must bring back
// the same prompt rather than end the pairing.
TEST_F(Headless, PairingCodeFromStandardInputWithAWrongOneAskedAgain) {
    write_ini("TransType=0\n");
    auto sim = phone({"--plain", "--pair-mode", "1", "--code", "246810"});
    auto pc = ostrelle();
    ASSERT_TRUE(pc->wait_for("Enter Pairing Code which is shown on your phone", 10s))
        << pc->output();
    // Goes to the program's standard input as one line.
    pc->write_line("111111");
    ASSERT_TRUE(pc->wait_for("Wrong pairing code,check again please!", 10s)) << pc->output();
    ASSERT_TRUE(pc->wait_for("Enter Pairing Code which is shown on your phone", 10s))
        << pc->output();
    pc->write_line("246810");
    EXPECT_TRUE(sim->wait_for("DUVO_CMD_C2P_GET_DEV_INFO", 10s)) << sim->output();
}

TEST_F(Headless, SilentPhoneEndsTheSessionAndTheProgramPairsAgain) {
    write_ini("TransType=0\n");
    auto sim = phone({"--plain"});
    auto pc = ostrelle();
    ASSERT_TRUE(pc->wait_for("status: STATUS_PAIRED", 15s)) << pc->output() << sim->output();
    // From here the simulator stops answering; the program must give up after more than 6 and less
    // than 14 s, with unpair reason 3.
    sim->write_line("silent");
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(pc->wait_for("status: STATUS_IDLE (unpair reason 3)", 20s)) << pc->output();
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GT(waited, 6s);
    EXPECT_LT(waited, 14s);
    // The teardown told the phone in order, then the program came back by itself.
    std::string l = log();
    // The search starts at "3 times not receive", so only a notice sent after the missed replies
    // counts, and UN_PAIR is searched from un_active so it must come later; a missing first line
    // leaves both at npos.
    size_t un_active = l.find("DUVO_CMD_C2P_DEVICE_UN_ACTIVE", l.find("3 times not receive"));
    size_t un_pair = l.find("DUVO_CMD_COM_UN_PAIR", un_active);
    EXPECT_NE(un_active, std::string::npos) << l;
    EXPECT_NE(un_pair, std::string::npos);
    // The simulator answers again; the program must pair once more without being restarted.
    sim->write_line("talk");
    EXPECT_TRUE(pc->wait_for("status: STATUS_PAIRED", 20s)) << pc->output() << sim->output();
}

}  // namespace
