// Private D-Bus buses and python-dbusmock services for tests, driven with
// gdbus. Every process is started and ended by its PID through ChildProcess.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

namespace dbus_mock {

inline const std::string PYTHON = "/usr/bin/python3";

inline std::string quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs a shell command quietly; true when it exits 0.
inline bool run(const std::string &cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// A command's standard output and error.
inline std::string output_of(const std::string &cmd) {
    std::string out;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    char buf[256];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    if (p) pclose(p);
    return out;
}

// The first tool of the test's needs this machine lacks; empty when none.
inline std::string missing_tool(const std::vector<std::string> &tools) {
    for (const std::string &t : tools)
        if (!run("command -v " + t)) return t;
    if (!run(PYTHON + " -c 'import dbusmock'")) return "python3-dbusmock";
    return "";
}

// The first output line of p that satisfies pred, waiting up to 10 s for it.
template <typename Pred>
std::string line_where(ChildProcess &p, Pred pred) {
    for (int i = 0; i < 100; ++i) {
        const std::string &out = p.output();
        size_t at = 0;
        while (at < out.size()) {
            size_t nl = out.find('\n', at);
            if (nl == std::string::npos) break;  // a line still arriving
            std::string line = out.substr(at, nl - at);
            if (pred(line)) return line;
            at = nl + 1;
        }
        p.count("\n", std::chrono::milliseconds(100));  // reads what arrives meanwhile
    }
    return "";
}

// An X server of its own on a free display; the display's name (":N"), or
// empty when it did not start.
inline std::string start_xvfb(std::unique_ptr<ChildProcess> &xvfb) {
    xvfb = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"});
    std::string n = line_where(*xvfb, [](const std::string &l) {
        return !l.empty() && l.find_first_not_of("0123456789") == std::string::npos;
    });
    return n.empty() ? "" : ":" + n;
}

// A dbus-daemon of its own (the session configuration, on a private socket).
struct PrivateBus {
    std::unique_ptr<ChildProcess> daemon;
    std::string address;

    PrivateBus() {
        daemon = std::make_unique<ChildProcess>(std::vector<std::string>{
            "/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"});
        address =
            line_where(*daemon, [](const std::string &l) { return l.rfind("unix:", 0) == 0; });
    }
    ~PrivateBus() { daemon->stop(SIGTERM, std::chrono::seconds(3)); }

    // gdbus call on this bus; true when the call succeeded.
    bool call(const std::string &dest, const std::string &path, const std::string &method,
              const std::string &args = "") const {
        return run(command(dest, path, method, args));
    }
    std::string call_output(const std::string &dest, const std::string &path,
                            const std::string &method, const std::string &args = "") const {
        return output_of(command(dest, path, method, args));
    }
    std::string command(const std::string &dest, const std::string &path, const std::string &method,
                        const std::string &args) const {
        return "gdbus call --address " + quote(address) + " --dest " + dest + " --object-path " +
               path + " --method " + method + " " + args;
    }

    // A dbusmock service on this bus: "--template NAME" or "NAME PATH IFACE".
    // system: the bus is given to it as the system bus.
    std::unique_ptr<ChildProcess> mock(const std::vector<std::string> &args, bool system) const {
        std::vector<std::string> argv = {PYTHON, "-m", "dbusmock"};
        if (args[0] != "--template") argv.push_back(system ? "--system" : "--session");
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<ChildProcess>(
            argv, std::vector<std::string>{std::string(system ? "DBUS_SYSTEM_BUS_ADDRESS="
                                                              : "DBUS_SESSION_BUS_ADDRESS=") +
                                           address});
    }

    // Waits until a call succeeds (the service has come up), 10 s at most.
    bool wait_for_call(const std::string &dest, const std::string &path, const std::string &method,
                       const std::string &args = "") const {
        for (int i = 0; i < 100; ++i) {
            if (call(dest, path, method, args)) return true;
            usleep(100000);
        }
        return false;
    }
};

}  // namespace dbus_mock
