// A feedback server for tests: Python's http.server with ssl on loopback,
// with certificates from a test CA made at test time by openssl.
#pragma once

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/child_process.h"
#include "tests/platform/zip_test_util.h"

using namespace std::chrono_literals;

// Made once per run: a trusted CA with a good server certificate and one
// for the wrong host, and a second CA nobody trusts with its own server.
class TestPki {
  public:
    // One shell command in the temporary folder writes two extension files and makes two
    // self-signed CAs. It then makes three server certificates: good (trusted CA, loopback names),
    // wronghost (trusted CA, another host) and rogue (untrusted CA, loopback names). Because the
    // steps are chained with &&, one failing step makes ok_ false.
    TestPki() {
        const std::string d = dir_.path();
        // Every key is a P-256 EC key written without a passphrase (-nodes), so the Python server
        // can load it unattended.
        const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        ok_ = run_cmd("(cd " + d +
                      " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > good.ext"
                      " && printf 'subjectAltName=DNS:other.example\\n' > wrong.ext" +
                      ca("ca", key) + ca("rogue_ca", key) + server("good", "ca", "good.ext", key) +
                      server("wronghost", "ca", "wrong.ext", key) +
                      server("rogue", "rogue_ca", "good.ext", key) + ")")
                  .rc == 0;
    }
    bool ok() const { return ok_; }
    std::string file(const std::string &name) const { return dir_.file(name); }

  private:
    static std::string ca(const std::string &name, const std::string &key) {
        // A self-signed certificate, valid two days, marked as a CA allowed to sign certificates
        // and CRLs.
        return " && openssl req -x509 " + key + " -keyout " + name + ".key -out " + name +
               ".pem -days 2 -subj /CN=" + name +
               " -addext basicConstraints=critical,CA:TRUE -addext "
               "keyUsage=critical,keyCertSign,cRLSign";
    }
    static std::string server(const std::string &name, const std::string &ca,
                              const std::string &ext, const std::string &key) {
        // Makes a key and a signing request, then has the named CA sign it with the extension
        // file's subjectAltName; -CAcreateserial creates the CA's serial file on first use.
        return " && openssl req " + key + " -keyout " + name + ".key -out " + name +
               ".csr -subj /CN=" + name + " && openssl x509 -req -in " + name + ".csr -CA " + ca +
               ".pem -CAkey " + ca + ".key -CAcreateserial -days 2 -extfile " + ext + " -out " +
               name + ".pem";
    }
    TempDir dir_;
    bool ok_ = false;
};

// A function-local static, so the certificates are made once, on first use, and shared by every
// test in the run.
inline TestPki &pki() {
    static TestPki p;
    return p;
}

// One server process for one case.
class FeedbackServer {
  public:
    // Waits up to 10 s for "listening" in the server's output and reads the port just after that
    // word and one separator (9 + 1 = 10 characters). Without it, port_ stays 0 and up() is false.
    FeedbackServer(const std::string &cert, int status, bool slow = false)
        : proc_(args(cert, status, slow, out_.path())) {
        if (proc_.wait_for("listening", 10s)) {
            const std::string &o = proc_.output();
            port_ = atoi(o.c_str() + o.find("listening") + 10);
        }
    }
    // Stops the server with SIGTERM, allowing it 5 s.
    ~FeedbackServer() { proc_.stop(SIGTERM, 5s); }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/upload"; }
    bool up() const { return port_ > 0; }
    // The server's JSON record of the request; the tests expect an empty string when no request
    // arrived.
    std::string request() const { return read_file(out_.file("request.json")); }
    std::string received_file() const { return out_.file("file.bin"); }

  private:
    static std::vector<std::string> args(const std::string &cert, int status, bool slow,
                                         const std::string &out) {
        std::vector<std::string> a = {"/usr/bin/python3",
                                      OSTRELLE_SOURCE_DIR "/tests/shell/feedback_server.py",
                                      "--cert",
                                      pki().file(cert + ".pem"),
                                      "--key",
                                      pki().file(cert + ".key"),
                                      "--out",
                                      out,
                                      "--status",
                                      std::to_string(status)};
        if (slow) a.push_back("--slow");
        return a;
    }
    // out_ is declared before proc_, so it exists before proc_'s constructor uses out_.path().
    TempDir out_;
    ChildProcess proc_;
    int port_ = 0;
};
