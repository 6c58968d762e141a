// The phone-syslog receiver, fed by the system's own `logger` tool.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/clog.h"
#include "platform/log.h"
#include "tests/support/free_port.h"
#include "tests/support/temp_dir.h"

namespace {

// -d makes logger send one UDP datagram to the loopback port, tagged "phone". The message is
// wrapped in single quotes for the shell.
void logger_send(int port, const std::string &msg) {
    std::string cmd =
        "logger -n 127.0.0.1 -P " + std::to_string(port) + " -d -t phone '" + msg + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Polls for up to 100 × 20 ms = 2 s, since lines reach the file some time after logger returns.
bool wait_for(const std::string &path, const std::string &needle) {
    for (int i = 0; i < 100; ++i) {
        if (read_file(path).find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

struct SyslogFixture : ::testing::Test {
    TempDir dir;
    // The port is picked per test and handed to the log in SetUp, before any test starts the
    // receiver.
    int port = free_port(true);
    void SetUp() override {
        log_init(dir.file("Quellin.log"), dir.path() + "/Quellin.log", 6);
        the_log().set_syslog_port(port);
        // Address 0 means no phone address is known, so datagrams from any sender are taken; the
        // last test narrows it.
        log_set_phone_addr(0);
        log_set_phone_file("02:00:5E:AA:BB:CC");
    }
    void TearDown() override {
        // The receiver and the callbacks are process-wide, so they are undone here before the next
        // test binds its own port.
        syslog_receiver_stop();
        log_clear_callbacks();
    }
    std::string phone_log() const { return dir.file("Quellin.log02005EAABBCC.log"); }
};

TEST_F(SyslogFixture, LoggerLinesReachThePhoneLogOneLineEach) {
    ASSERT_EQ(syslog_receiver_start(), 1);
    logger_send(port, "first message");
    logger_send(port, "second message");
    ASSERT_TRUE(wait_for(phone_log(), "second message"));
    std::string text = read_file(phone_log());
    EXPECT_NE(text.find("first message\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("INFO:"), std::string::npos) << "phone lines carry no prefix";
}

TEST_F(SyslogFixture, StartingTwiceLeavesOneReceiver) {
    ASSERT_EQ(syslog_receiver_start(), 1);
    ASSERT_EQ(syslog_receiver_start(), 1);  // restarts: the old socket is gone
    logger_send(port, "after restart");
    EXPECT_TRUE(wait_for(phone_log(), "after restart"));
    syslog_receiver_stop();
    // The port is free again once stopped.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    // The bind succeeds only if the stopped receiver released its socket.
    EXPECT_EQ(bind(s, (sockaddr *)&sa, sizeof sa), 0);
    close(s);
}

TEST_F(SyslogFixture, BindFailureIsLoggedAndReported) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    ASSERT_EQ(bind(s, (sockaddr *)&sa, sizeof sa), 0);
    // s already holds the port, so the start returns 0 and writes the failure to the program log.
    EXPECT_EQ(syslog_receiver_start(), 0);
    close(s);
    EXPECT_NE(read_file(dir.file("Quellin.log"))
                  .find("bind syslog server port(" + std::to_string(port) + ") fail"),
              std::string::npos);
}

TEST_F(SyslogFixture, OnlyThePhoneWritesOnceItsAddressIsKnown) {
    log_set_phone_addr(0x7F000002);  // 127.0.0.2: logger sends from 127.0.0.1
    ASSERT_EQ(syslog_receiver_start(), 1);
    logger_send(port, "intruder one");
    logger_send(port, "intruder two");
    ASSERT_TRUE(wait_for(dir.file("Quellin.log"), "is not from the phone"));
    // Waits a little longer so that a second rejection line, if one were written, would be in the
    // file before counting.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string prog = read_file(dir.file("Quellin.log"));
    // The first and last occurrences coincide only when the message appears once, even though two
    // datagrams were rejected.
    EXPECT_EQ(prog.find("is not from the phone"), prog.rfind("is not from the phone"))
        << "logged once only";
    EXPECT_EQ(read_file(phone_log()).find("intruder"), std::string::npos);

    // The new address takes effect on the running receiver without a restart.
    log_set_phone_addr(0x7F000001);
    logger_send(port, "from the phone");
    EXPECT_TRUE(wait_for(phone_log(), "from the phone"));
}

}  // namespace
