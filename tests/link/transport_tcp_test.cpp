// The TCP side of the phone connection: connect results, stops, plain sends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <future>

#include "link/phone_conn.h"
#include "transport_support.h"

namespace {

// A listener whose accept queue is full, so that one more connect stays
// pending: the loopback stand-in for a phone that does not answer.
struct FullListener {
    int fd = -1;
    int port = 0;
    std::vector<int> fillers;
    // Binds to loopback port 0 so the kernel picks the port, which getsockname then reads back
    // into port. The backlog of 0 keeps the accept queue as short as the kernel allows, and accept
    // is never called, so queued connections are never taken off.
    FullListener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        listen(fd, 0);
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
        port = ntohs(addr.sin_port);
        // Fill the queue until a connect no longer completes at once.
        for (int i = 0; i < 16; i++) {
            // Each filler is non-blocking, so connect returns at once. If poll sees no POLLOUT
            // within 200 ms, that connect is still pending and the queue is full, so the loop
            // stops with that socket kept open. At most 16 fillers are made.
            int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(c, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
            fillers.push_back(c);
            pollfd pfd = {c, POLLOUT, 0};
            if (poll(&pfd, 1, 200) == 0) break;
        }
    }
    // Closes the fillers before the listener; the listener was never used to accept, so these are
    // the only descriptors to free.
    ~FullListener() {
        for (int c : fillers) close(c);
        close(fd);
    }
};

// Each test starts from a fresh TCP phone_conn aimed at the loopback. Tests set phone_port
// themselves, and TearDown closes whatever the test left open.
struct TcpFixture : ::testing::Test {
    phone_conn conn;
    void SetUp() override {
        phone_conn_init(&conn, TRANS_TYPE_TCP);
        conn.phone_ip = LOOPBACK;
    }
    void TearDown() override { phone_conn_close(&conn); }
};

TEST_F(TcpFixture, InitTakesThePortFromTheConfiguration) {
    EXPECT_EQ(conn.phone_port, 7063);
    EXPECT_EQ(conn.sock, PHONE_CONN_NO_SOCKET);
    EXPECT_EQ(conn.connect_waits, PHONE_CONNECT_WAITS);
}

TEST_F(TcpFixture, BadPortFromTheConfigurationIsRefused) {
    // Each out-of-range port must get through phone_conn_open and be refused in
    // phone_conn_connect, leaving no socket. A fresh LogCapture per port keeps each log count to
    // that one attempt.
    for (int port : {0, -1, 65536}) {
        conn.phone_port = port;
        LogCapture log;
        ASSERT_EQ(phone_conn_open(&conn), 0);
        EXPECT_EQ(phone_conn_connect(&conn, LOOPBACK), CONN_ERR_FAIL);
        EXPECT_EQ(log.count("Bad phone port"), 1) << port;
        EXPECT_EQ(conn.sock, PHONE_CONN_NO_SOCKET);
    }
}

TEST_F(TcpFixture, RefusedPortIsATimeoutAfterTheWaits) {
    // A refusal is never reported as connected, and never ends the waits early.
    conn.phone_port = free_port();
    // Six waits of about 100 ms each, the wait length given in the stop test, are the reason for
    // the 500 ms lower bound below. Each refused attempt must be followed by a wait, not an
    // immediate return.
    conn.connect_waits = 6;
    LogCapture log;
    ASSERT_EQ(phone_conn_open(&conn), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(phone_conn_connect(&conn, LOOPBACK), CONN_ERR_TIMEOUT);
    EXPECT_GE(elapsed_ms(start), 500);
    EXPECT_EQ(conn.sock, PHONE_CONN_NO_SOCKET);
}

TEST_F(TcpFixture, PortThatOpensDuringTheWaitsIsReached) {
    // The phone's listener comes up while the PC is still trying.
    int port = free_port();
    conn.phone_port = port;
    ASSERT_EQ(phone_conn_open(&conn), 0);
    // The connect runs on another thread so this thread can open the listener 400 ms later. Until
    // then nothing listens on the port, so the first attempts are refused and the connect loop
    // must keep retrying.
    auto result =
        std::async(std::launch::async, [&] { return phone_conn_connect(&conn, LOOPBACK); });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    listen(fd, 4);
    // get() blocks until the connect thread returns; 0 means one of its retries reached the
    // listener. The listener is closed only after this, so the thread never races its closing.
    EXPECT_EQ(result.get(), 0);
    close(fd);
}

TEST_F(TcpFixture, UnansweredConnectTimesOut) {
    FullListener phone;
    conn.phone_port = phone.port;
    // The connect to the full queue stays pending and is neither refused nor accepted, so only the
    // 5 waits end the attempt.
    conn.connect_waits = 5;
    ASSERT_EQ(phone_conn_open(&conn), 0);
    EXPECT_EQ(phone_conn_connect(&conn, LOOPBACK), CONN_ERR_TIMEOUT);
}

TEST_F(TcpFixture, StopDuringPendingConnectIsSeenWithinAWait) {
    FullListener phone;
    conn.phone_port = phone.port;
    ASSERT_EQ(phone_conn_open(&conn), 0);
    auto result =
        std::async(std::launch::async, [&] { return phone_conn_connect(&conn, LOOPBACK); });
    // After 350 ms the connect is pending inside its waits. connect_exit is set from this thread
    // and must be seen by the connect loop, which returns CONN_ERR_EXIT and leaves no socket.
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    auto stop = std::chrono::steady_clock::now();
    conn.connect_exit = 1;
    EXPECT_EQ(result.get(), CONN_ERR_EXIT);
    // One wait is 100 ms; the bound is loose for a loaded machine.
    EXPECT_LT(elapsed_ms(stop), 1000);
    EXPECT_EQ(conn.sock, PHONE_CONN_NO_SOCKET);
}

// A plain echo peer for one connection.
struct EchoPeer {
    int fd = -1, port = 0;
    // Atomic because the accept thread stores the client socket while the destructor reads it.
    std::atomic<int> client{-1};
    std::thread thread;
    EchoPeer() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        listen(fd, 1);
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
        port = ntohs(addr.sin_port);
        // The thread accepts one connection only and echoes until recv returns 0 or an error.
        // MSG_NOSIGNAL keeps a send to a closed client from raising SIGPIPE.
        thread = std::thread([this] {
            int c = accept(fd, nullptr, nullptr);
            if (c < 0) return;
            client = c;
            char buf[4096];
            ssize_t n;
            while ((n = recv(c, buf, sizeof buf, 0)) > 0) send(c, buf, size_t(n), MSG_NOSIGNAL);
        });
    }
    // Shutting down the client socket makes the thread's recv return, ending the echo loop so that
    // join can finish. Descriptors are closed only after the join, so the thread never uses a
    // closed one.
    ~EchoPeer() {
        shutdown(fd, SHUT_RDWR);
        if (client >= 0) shutdown(client, SHUT_RDWR);
        thread.join();
        if (client >= 0) close(client);
        close(fd);
    }
};

// No open or connect is called here: phone_conn_send must connect by itself. The test then checks
// that the new socket has TCP_NODELAY set and is non-blocking.
TEST_F(TcpFixture, PlainSendConnectsAndEchoes) {
    EchoPeer peer;
    conn.phone_port = peer.port;
    const char msg[] = "plain bytes";
    EXPECT_EQ(phone_conn_send(&conn, msg, sizeof msg), int(sizeof msg));
    ASSERT_NE(conn.sock, PHONE_CONN_NO_SOCKET);
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    getsockopt(conn.sock, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
    EXPECT_NE(nodelay, 0);
    EXPECT_NE(fcntl(conn.sock, F_GETFL) & O_NONBLOCK, 0);

    std::string got;
    char buf[PHONE_READ_BUF_SIZE];
    // The socket is non-blocking, so each read follows a poll of up to 100 ms. Bytes may come back
    // in pieces and are joined until all sizeof msg bytes, including the trailing NUL, have
    // arrived, or until 100 rounds pass.
    for (int i = 0; i < 100 && got.size() < sizeof msg; i++) {
        pollfd pfd = {conn.sock, POLLIN, 0};
        poll(&pfd, 1, 100);
        int n = phone_conn_read(&conn, buf, sizeof buf);
        if (n > 0) got.append(buf, size_t(n));
    }
    EXPECT_EQ(got, std::string(msg, sizeof msg));
    phone_conn_close(&conn);
}

TEST_F(TcpFixture, SendWithoutConnectionDoesNotConnectWhenStoppedOrBarred) {
    EchoPeer peer;
    conn.phone_port = peer.port;
    // Either flag alone must stop the connect that send would otherwise make: connect_exit,
    // no_autoconnect, or both.
    const struct { int connect_exit, no_autoconnect; } cases[] = {{1, 0}, {0, 1}, {1, 1}};
    for (auto &c : cases) {
        conn.connect_exit = c.connect_exit;
        conn.no_autoconnect = c.no_autoconnect;
        EXPECT_EQ(phone_conn_send(&conn, "x", 1), CONN_ERR_FAIL);
        EXPECT_EQ(conn.sock, PHONE_CONN_NO_SOCKET);
    }
    // The peer never saw a connection: let its thread end with a real one.
    phone_conn_init(&conn, TRANS_TYPE_TCP);
    conn.phone_ip = LOOPBACK;
    conn.phone_port = peer.port;
    EXPECT_EQ(phone_conn_send(&conn, "x", 1), 1);
    phone_conn_close(&conn);
}

TEST_F(TcpFixture, PeerThatStopsReadingCannotHoldTheSenderForEver) {
    // Accepted by the kernel, never read: the socket buffers fill up.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    // The listener never accepts, but the kernel still completes the connection into its queue,
    // which is all the sender needs to connect.
    listen(fd, 4);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    conn.phone_port = ntohs(addr.sin_port);
    // 64 MiB is far more than the socket buffers hold while nobody reads. The send can only end by
    // giving up, and it must report CONN_ERR_FAIL and log once instead of blocking.
    std::vector<char> big(64 << 20, 'x');
    LogCapture log;
    EXPECT_EQ(phone_conn_send(&conn, big.data(), big.size()), CONN_ERR_FAIL);
    EXPECT_EQ(log.count("Send to phone fail"), 1);
    close(fd);
}

TEST_F(TcpFixture, ClosedPeerReadsAsClosed) {
    int port;
    {
        EchoPeer peer;
        port = peer.port;
        conn.phone_port = port;
        ASSERT_EQ(phone_conn_send(&conn, "x", 1), 1);
    }  // the peer has closed its end
    char buf[PHONE_READ_BUF_SIZE];
    int n = 0;
    for (int i = 0; i < 50; i++) {
        pollfd pfd = {conn.sock, POLLIN, 0};
        poll(&pfd, 1, 100);
        n = phone_conn_read(&conn, buf, sizeof buf);
        // Positive counts, such as the echoed "x" read as n = 1, and CONN_ERR_AGAIN keep the loop
        // going. Any other result ends it, and after the peer's close that must be
        // CONN_ERR_CLOSED.
        if (n != CONN_ERR_AGAIN && n <= 0) break;
    }
    EXPECT_EQ(n, CONN_ERR_CLOSED);
}

}  // namespace
