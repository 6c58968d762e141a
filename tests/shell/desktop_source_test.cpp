// The desktop PC state source against the real thing's stand-ins: logind
// imitated by python-dbusmock on a private bus given as the system bus,
// Mutter's idle monitor on a private session bus, an Xvfb display.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdarg>
#include <mutex>
#include <vector>

#include "../e2e/dbus_mock.h"
#include "platform/log.h"
#include "shell/desktop/desktop_source.h"
#include "shell/desktop/input_idle.h"

namespace {

using namespace dbus_mock;
using namespace std::chrono_literals;

const std::string LOGIN1 = "org.freedesktop.login1";
// Prefix of the mock's control methods, as in MOCK + "AddSession".
const std::string MOCK = "org.freedesktop.DBus.Mock.";

// Object path of a mock session: "c1" gives /org/freedesktop/login1/session/c1.
std::string session_path(const std::string &id) {
    return "/org/freedesktop/login1/session/" + id;
}

// What the source said: its log lines and its events.
struct Heard {
    // Guards log and events; changed is notified after each append, so the waits below recheck
    // their condition.
    std::mutex lock;
    std::condition_variable changed;
    std::string log;
    std::vector<int> events;

    // The log callback carries no context pointer, so capture writes into whichever Heard this
    // names. It must point at a live one whenever the callbacks are installed.
    static Heard *current;
    // Formats into 1024 bytes, so vsnprintf cuts longer lines; the two int arguments are ignored.
    static void capture(int, int, const char *fmt, va_list ap) {
        char buf[1024];
        vsnprintf(buf, sizeof buf, fmt, ap);
        std::lock_guard<std::mutex> g(current->lock);
        current->log += buf;
        current->changed.notify_all();
    }
    static void sink(void *self, int event) {
        auto *h = static_cast<Heard *>(self);
        std::lock_guard<std::mutex> g(h->lock);
        h->events.push_back(event);
        h->changed.notify_all();
    }
    // Waits up to the timeout for the text anywhere in everything logged so far and returns false
    // on timeout; with 0 ms it only checks what is already there.
    bool wait_log(const std::string &text, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, timeout, [&] { return log.find(text) != std::string::npos; });
    }
    bool wait_events(size_t n, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, timeout, [&] { return events.size() >= n; });
    }
    // Counts occurrences of the text; the search resumes one byte past each hit, so overlapping
    // hits count too.
    size_t count(const std::string &text) {
        std::lock_guard<std::mutex> g(lock);
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
};
Heard *Heard::current = nullptr;

// The buses and the logind mock are made once and shared by every test of the suite; each test
// gets a fresh Heard.
struct DesktopSource : ::testing::Test {
    static inline std::string missing;
    static inline PrivateBus *system_bus = nullptr, *session_bus = nullptr;
    static inline ChildProcess *logind = nullptr;

    // With a tool missing nothing is started, and every test then skips in SetUp. Otherwise logind
    // runs from the mock's template on the system bus, and three sessions, c1 to c3, are added on
    // seat0 for the current user, each call awaited before the next.
    static void SetUpTestSuite() {
        missing = missing_tool({"dbus-daemon", "gdbus", "Xvfb"});
        if (!missing.empty()) return;
        system_bus = new PrivateBus;
        session_bus = new PrivateBus;  // no screen saver, no Mutter
        logind = system_bus->mock({"--template", "logind"}, true).release();
        for (const char *id : {"c1", "c2", "c3"})
            system_bus->wait_for_call(
                LOGIN1, "/org/freedesktop/login1", MOCK + "AddSession",
                std::string(id) + " seat0 " + std::to_string(getuid()) + " user true");
    }
    // Deleting null pointers does nothing, so a skipped suite tears down as well.
    static void TearDownTestSuite() {
        if (logind) logind->stop(SIGTERM, 3s);
        delete logind;
        delete session_bus;
        delete system_bus;
    }

    Heard heard;

    // Log lines flow into heard, and both bus addresses name the private buses. The session id and
    // both display variables are removed, so each test sets only the ones it needs.
    void SetUp() override {
        if (!missing.empty()) GTEST_SKIP() << "needs " << missing << " on this machine";
        Heard::current = &heard;
        log_set_callbacks(&Heard::capture, nullptr);
        setenv("DBUS_SYSTEM_BUS_ADDRESS", system_bus->address.c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", session_bus->address.c_str(), 1);
        for (const char *v : {"XDG_SESSION_ID", "WAYLAND_DISPLAY", "DISPLAY"}) unsetenv(v);
    }
    // Without this, capture would keep writing into a Heard that no longer exists.
    void TearDown() override { log_clear_callbacks(); }

    bool login1(const std::string &path, const std::string &method, const std::string &args = "") {
        return system_bus->call(LOGIN1, path, method, args);
    }
};

struct finding_case {
    const char *name;
    const char *session_id;  // XDG_SESSION_ID, or null
    bool by_pid;             // logind answers GetSessionByPID with c1
    const char *expected;
};

// GetSessionByPID is added only in the last case and stays on the mock afterwards, so that case
// comes last and the earlier two run before the mock answers it with c1.
TEST_F(DesktopSource, FindsOurSessionByIdThenPidThenTheUsersDisplay) {
    // The user's graphical session, for when nothing else names one. (The
    // template's GetUser cannot make a path of a number.)
    ASSERT_TRUE(login1("/org/freedesktop/login1", MOCK + "AddMethod",
                       "org.freedesktop.login1.Manager GetUser u o "
                       "'ret = \"/org/freedesktop/login1/user/%d\" % args[0]'"));
    // The user's Display property names c3, the fallback when neither the id nor the process leads
    // to a session.
    ASSERT_TRUE(login1("/org/freedesktop/login1/user/" + std::to_string(getuid()),
                       "org.freedesktop.DBus.Properties.Set",
                       "org.freedesktop.login1.User Display \"<('c3', objectpath '" +
                           session_path("c3") + "')>\""));
    const finding_case cases[] = {
        {"the user's display session", nullptr, false, "c3"},
        {"XDG_SESSION_ID", "c2", false, "c2"},
        {"the session holding our process", nullptr, true, "c1"},
    };
    for (const finding_case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.session_id)
            setenv("XDG_SESSION_ID", c.session_id, 1);
        else
            unsetenv("XDG_SESSION_ID");
        if (c.by_pid) {
            ASSERT_TRUE(login1("/org/freedesktop/login1", MOCK + "AddMethod",
                               "org.freedesktop.login1.Manager GetSessionByPID u o "
                               "'ret = \"" +
                                   session_path("c1") + "\"'"));
        }
        // Each case gets its own Heard, so the log wait matches only this source's lines; the
        // fixture's Heard is put back at the end of the case.
        Heard h;
        Heard::current = &h;
        {
            CDesktopPcSource source;
            ASSERT_EQ(0, source.start(&Heard::sink, &h));
            ASSERT_TRUE(h.wait_log("following the desktop session " + session_path(c.expected)))
                << h.log;
            // Signals of one sender arrive in order: the others' come first.
            for (const char *id : {"c1", "c2", "c3"}) {
                // Because the other sessions are locked first, their signals are already handled
                // by the time the followed session's lock is heard. A single event then shows they
                // were ignored.
                if (std::string(id) != c.expected) {
                    ASSERT_TRUE(login1(session_path(id), "org.freedesktop.login1.Session.Lock"));
                }
            }
            ASSERT_TRUE(login1(session_path(c.expected), "org.freedesktop.login1.Session.Lock"));
            ASSERT_TRUE(h.wait_events(1)) << h.log;
            source.request_stop();
        }
        EXPECT_EQ((std::vector<int>{PC_EVENT_LOCK}), h.events);
        Heard::current = &heard;
    }
}

TEST_F(DesktopSource, ASessionAlreadyLockedAndInactiveSaysSoAtStart) {
    setenv("XDG_SESSION_ID", "c2", 1);
    const std::string c2 = session_path("c2");
    ASSERT_TRUE(login1(c2, "org.freedesktop.login1.Session.SetLockedHint", "true"));
    ASSERT_TRUE(login1(c2, MOCK + "UpdateProperties",
                       "org.freedesktop.login1.Session \"{'Active': <false>}\""));
    {
        CDesktopPcSource source;
        ASSERT_EQ(0, source.start(&Heard::sink, &heard));
        // Both start events, console disconnect then lock, must arrive before anything changes, so
        // they cannot interleave with later ones.
        ASSERT_TRUE(heard.wait_events(2)) << heard.log;
        // The seat coming back and the unlock: one event each.
        ASSERT_TRUE(login1(c2, MOCK + "UpdateProperties",
                           "org.freedesktop.login1.Session \"{'Active': <true>}\""));
        ASSERT_TRUE(login1(c2, "org.freedesktop.login1.Session.Unlock"));
        // Unlock and the cleared hint both mean unlocked, yet only one unlock event is expected.
        ASSERT_TRUE(login1(c2, "org.freedesktop.login1.Session.SetLockedHint", "false"));
        ASSERT_TRUE(heard.wait_events(4)) << heard.log;
    }
    EXPECT_EQ((std::vector<int>{PC_EVENT_CONSOLE_DISCONNECT, PC_EVENT_LOCK,
                                PC_EVENT_CONSOLE_CONNECT, PC_EVENT_UNLOCK}),
              heard.events);
}

TEST_F(DesktopSource, MissingBusesAndServicesAreLoggedOnceAndNothingElseStops) {
    // No buses at all: the watcher ends by itself.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket", 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/session_bus_socket", 1);
    {
        CDesktopPcSource source;
        ASSERT_EQ(0, source.start(&Heard::sink, &heard));
        // Polls up to 2 s (100 × 20 ms) for the watcher to end by itself.
        for (int i = 0; i < 100 && !source.stopped(); ++i) usleep(20000);
        EXPECT_TRUE(source.stopped());
        EXPECT_EQ(-1, source.screen_saver_running());
        EXPECT_EQ(-1, source.last_input_ms());
        // Asked twice, so the once-only log counts below also cover a repeated query.
        EXPECT_EQ(-1, source.last_input_ms());
    }
    EXPECT_EQ(1u, heard.count("system bus not reachable"));
    EXPECT_EQ(1u, heard.count("session bus not reachable"));
    EXPECT_EQ(1u, heard.count("no X server with the screen-saver extension")) << heard.log;

    // Buses without logind and without a screen saver.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", session_bus->address.c_str(), 1);
    // Both addresses now name the private session bus, which has neither logind nor a screen-saver
    // service.
    setenv("DBUS_SESSION_BUS_ADDRESS", session_bus->address.c_str(), 1);
    CDesktopPcSource source;
    ASSERT_EQ(0, source.start(&Heard::sink, &heard));
    ASSERT_TRUE(heard.wait_log("logind is not on the system bus")) << heard.log;
    ASSERT_TRUE(heard.wait_log("no screen saver service on the session bus")) << heard.log;
    // Three queries 0.1 s apart each return -1, and the missing service is still logged only once.
    for (int tick = 0; tick < 3; ++tick) {
        EXPECT_EQ(-1, source.screen_saver_running());
        usleep(100000);
    }
    EXPECT_FALSE(source.stopped()) << "the session bus is still watched";
    EXPECT_EQ(1u, heard.count("no screen saver service")) << heard.log;
}

TEST_F(DesktopSource, OnWaylandTheInputTimeComesFromMutter) {
    setenv("WAYLAND_DISPLAY", "wayland-test", 1);
    {
        CInputIdle none;
        EXPECT_EQ(-1, none.last_input_ms());
        // The line was logged while the object was built, so waiting 0 ms only checks that it is
        // there.
        EXPECT_TRUE(heard.wait_log("Wayland desktop without Mutter's idle monitor", 0ms));
    }
    auto mutter =
        session_bus->mock({"org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
                           "org.gnome.Mutter.IdleMonitor"},
                          false);
    // Gives the mock a GetIdletime that returns ms; the call returns false until the mock is on
    // the bus.
    auto idle_is = [&](int ms) {
        return session_bus->call("org.gnome.Mutter.IdleMonitor",
                                 "/org/gnome/Mutter/IdleMonitor/Core", MOCK + "AddMethod",
                                 "'' GetIdletime '' t 'ret = " + std::to_string(ms) + "'");
    };
    bool up = false;
    // Retried up to 100 times, 0.1 s apart, while the mock starts.
    for (int i = 0; i < 100 && !up; ++i) {
        up = idle_is(60000);
        if (!up) usleep(100000);
    }
    ASSERT_TRUE(up) << mutter->output();
    CInputIdle idle;
    int64_t before = idle.last_input_ms();
    ASSERT_GE(before, 0) << heard.log;
    // The result is the time of the last input, not the idle time, so an unchanged idle time of
    // 60000 ms gives the same value.
    EXPECT_EQ(before, idle.last_input_ms()) << "no input: the same time";
    ASSERT_TRUE(idle_is(10));
    // The idle time falling from 60000 to 10 ms moves the last input about 59990 ms later, less
    // the time the calls took.
    EXPECT_GT(idle.last_input_ms(), before + 50000);
    mutter->stop(SIGTERM, 3s);
}

TEST_F(DesktopSource, TheXServerGoingAwayEndsOnlyTheInputTime) {
    std::unique_ptr<ChildProcess> xvfb;
    // An empty display means Xvfb did not start, and its output explains why.
    std::string display = start_xvfb(xvfb);
    ASSERT_FALSE(display.empty()) << xvfb->output();
    setenv("DISPLAY", display.c_str(), 1);
    CInputIdle idle;
    int64_t input = idle.last_input_ms();
    ASSERT_GE(input, 0) << heard.log;
    xvfb->stop(SIGTERM, 3s);
    // The first query after the server is gone finds the connection broken and logs it.
    idle.last_input_ms();  // the connection breaks here
    // Afterwards the last known input time is kept rather than -1.
    EXPECT_EQ(input, idle.last_input_ms()) << "no new input";
    EXPECT_TRUE(heard.wait_log("X server connection lost", 0ms)) << heard.log;
}

}  // namespace
