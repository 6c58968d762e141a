// Closing the phone connection on the wire: whatever the PC sent last reaches
// a phone that is slow to read, even when the phone has sent something the
// PC never read (the case where a plain close resets the connection and the
// phone throws away the messages still in its buffer).
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <atomic>
#include <string>
#include <thread>

#include "link/phone_conn.h"
#include "tests/support/temp_dir.h"
#include "transport_support.h"

namespace {

// A phone that answers at once with an acknowledgement, then reads nothing
// for read_delay_ms, then reads until the PC's side ends.
class SlowPhone {
  public:
    SlowPhone(bool tls, int read_delay_ms) : tls_(tls), delay_ms_(read_delay_ms) {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(LOOPBACK);
        bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        listen(listen_fd_, 1);
        socklen_t len = sizeof addr;
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~SlowPhone() {
        if (thread_.joinable()) thread_.join();
        close(listen_fd_);
    }
    int port() const { return port_; }
    void join() { thread_.join(); }
    std::string received;
    bool orderly_end = false;  // FIN or close_notify, not a reset
    std::string failure;

  private:
    void run() {
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return;
        SSL_CTX *ctx = nullptr;
        SSL *ssl = nullptr;
        const std::string ack(200, 'A');
        if (tls_) {
            ctx = SSL_CTX_new(TLS_server_method());
            SSL_CTX_use_certificate_file(ctx, cert_file("MireltaPhone.cer").c_str(),
                                         SSL_FILETYPE_PEM);
            SSL_CTX_use_PrivateKey_file(ctx, cert_file("MireltaPhone.key").c_str(),
                                        SSL_FILETYPE_PEM);
            ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) != 1) failure = "handshake";
            if (failure.empty()) SSL_write(ssl, ack.data(), int(ack.size()));
        } else {
            send(fd, ack.data(), ack.size(), MSG_NOSIGNAL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
        // A reset that came in while our messages sat unread: many stacks
        // drop those messages with it.
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) failure = std::string("reset before reading: ") + strerror(err);
        char buf[4096];
        for (;;) {
            int n;
            if (tls_) {
                n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0) {
                    orderly_end = SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
                    break;
                }
            } else {
                n = int(recv(fd, buf, sizeof buf, 0));
                if (n <= 0) {
                    orderly_end = n == 0;
                    if (n < 0 && failure.empty()) failure = strerror(errno);
                    break;
                }
            }
            received.append(buf, size_t(n));
        }
        if (ssl) SSL_free(ssl);
        if (ctx) SSL_CTX_free(ctx);
        ERR_clear_error();
        close(fd);
    }
    bool tls_;
    int delay_ms_;
    int listen_fd_ = -1, port_ = 0;
    std::thread thread_;
};

TEST(PhoneConnClose, LastMessagesReachAPhoneSlowToRead) {
    TempDir data;
    setenv("APPDATA", data.path().c_str(), 1);
    const struct {
        const char *what;
        int trans;
        int delay_ms;  // how long the phone leaves its socket unread
    } cases[] = {
        {"tcp, phone reads within the wait", TRANS_TYPE_TCP, 100},
        {"tcp, phone slower than the wait", TRANS_TYPE_TCP, 2 * PHONE_CLOSE_DRAIN_MS},
        {"tls, phone reads within the wait", TRANS_TYPE_TLS, 100},
        {"tls, phone slower than the wait", TRANS_TYPE_TLS, 2 * PHONE_CLOSE_DRAIN_MS},
    };
    for (auto &c : cases) {
        SlowPhone phone(c.trans == TRANS_TYPE_TLS, c.delay_ms);
        phone_conn conn;
        phone_conn_init(&conn, c.trans);
        conn.phone_port = phone.port();
        ASSERT_EQ(phone_conn_open(&conn), 0) << c.what;
        ASSERT_EQ(phone_conn_connect(&conn, LOOPBACK), 0) << c.what;
        // The phone's acknowledgement is in our buffer, never read.
        pollfd pfd = {conn.sock, POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, 5000), 1) << c.what;
        // DEVICE_UN_ACTIVE, UN_PAIR and CLOSE_FD stand-ins, then the close.
        std::string sent;
        for (char tag : {'U', 'P', 'C'}) {
            std::string msg(1500, tag);
            ASSERT_EQ(phone_conn_send(&conn, msg.data(), msg.size()), int(msg.size())) << c.what;
            sent += msg;
        }
        auto start = std::chrono::steady_clock::now();
        phone_conn_close(&conn);
        long took = elapsed_ms(start);
        EXPECT_EQ(conn.sock, PHONE_CONN_NO_SOCKET);
        phone.join();
        EXPECT_EQ(phone.failure, "") << c.what;
        EXPECT_TRUE(phone.orderly_end) << c.what;
        EXPECT_EQ(phone.received.size(), sent.size()) << c.what;
        EXPECT_TRUE(phone.received == sent) << c.what;
        // The wait is bounded (generously here: the machine is shared).
        EXPECT_LT(took, 5 * PHONE_CLOSE_DRAIN_MS) << c.what;
    }
    unsetenv("APPDATA");
}

}  // namespace
