// The default sound device is chosen on a real private pulseaudio whose
// devices are null sinks and sources with the descriptions under test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_endpoint.h"
#include "platform/log.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// A private sound server with the given devices: each is (kind, id, description),
// kind "sink" or "source".
struct device_spec {
    const char *kind, *id, *description;
};

class PulseServer {
  public:
    explicit PulseServer(const std::vector<device_spec> &devices) {
        std::string script = "load-module module-native-protocol-unix auth-anonymous=1 socket=" +
                             dir_.file("native") + "\n";
        for (const device_spec &d : devices) {
            std::string desc = d.description;
            std::string quoted;
            for (char c : desc) quoted += c == ' ' ? std::string("\\ ") : std::string(1, c);
            // A null source takes its description directly, a null sink in its properties.
            const std::string kind = d.kind;
            script += "load-module module-null-" + kind + " " + kind + "_name=" + d.id +
                      (kind == "sink" ? " sink_properties=device.description=\"" + quoted + "\"\n"
                                      : " description=\"" + desc + "\"\n");
        }
        write_file(dir_.file("test.pa"), script);
        setenv("PULSE_SERVER", ("unix:" + dir_.file("native")).c_str(), 1);
        pid_ = fork();
        if (pid_ == 0) {
            setenv("HOME", dir_.path().c_str(), 1);
            setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
            setenv("PULSE_RUNTIME_PATH", dir_.path().c_str(), 1);
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
            FILE *log = freopen(dir_.file("pulse.log").c_str(), "w", stderr);
            (void)log;
            execlp("pulseaudio", "pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1",
                   "--use-pid-file=false", "--disallow-exit", "--log-target=stderr", "-F",
                   dir_.file("test.pa").c_str(), (char *)nullptr);
            _exit(127);
        }
        for (int i = 0; i < 100 && !ready(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ~PulseServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        unsetenv("PULSE_SERVER");
    }
    bool ready() { return run("pactl info >/dev/null 2>&1 && echo ok") == "ok"; }
    std::string default_sink() { return run("pactl get-default-sink 2>/dev/null"); }
    std::string default_source() { return run("pactl get-default-source 2>/dev/null"); }

  private:
    TempDir dir_;
    pid_t pid_ = -1;
};

bool have_pulseaudio() {
    return run("command -v pulseaudio >/dev/null && command -v pactl >/dev/null && echo ok") ==
           "ok";
}

class AudioEndpoint : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!have_pulseaudio()) GTEST_SKIP() << "pulseaudio and pactl are not installed";
        logs_ = std::make_unique<LogCapture>();
    }
    void TearDown() override { logs_.reset(); }
    // Every line with its level in front.
    std::string log() {
        std::string out;
        for (const LogCapture::line &l : logs_->entries())
            out += std::to_string(l.level) + " " + l.text;
        return out;
    }
    std::unique_ptr<LogCapture> logs_;
};

TEST_F(AudioEndpoint, ThePhoneBecomesDefaultOutputAndInput) {
    PulseServer pulse({{"sink", "speakers", "Speakers"},
                       {"sink", "phone", "Mirelta Speakerphone"},
                       {"sink", "lower", "mirelta lowercase"},
                       {"source", "webcam", "Webcam Microphone"},
                       {"source", "phone_mic", "Mirelta Speakerphone"},
                       {"source", "lower_mic", "mirelta lowercase"}});
    ASSERT_TRUE(pulse.ready());
    run("pactl set-default-source webcam");
    ASSERT_EQ("speakers", pulse.default_sink());

    EXPECT_EQ(1, set_default_audio_endpoint(2000));
    EXPECT_EQ("phone", pulse.default_sink());
    // The phone's microphone, not the monitor of its output (whose description
    // also carries the word).
    EXPECT_EQ("phone_mic", pulse.default_source());
    EXPECT_EQ(
        "6 device count 0, device name Speakers\n"
        "6 device count 1, device name Mirelta Speakerphone\n"
        "6 device count 2, device name mirelta lowercase\n"
        "6 default input device Mirelta Speakerphone\n",
        log());
}

TEST_F(AudioEndpoint, TheLastOfSeveralMatchesWins) {
    PulseServer pulse({{"sink", "first", "Mirelta One"},
                       {"sink", "speakers", "Speakers"},
                       {"sink", "second", "Conference Mirelta Two"}});
    ASSERT_TRUE(pulse.ready());
    EXPECT_EQ(1, set_default_audio_endpoint(2000));
    EXPECT_EQ("second", pulse.default_sink());
    // Only monitors carry the word on the input side: the input stays.
    EXPECT_NE(std::string::npos, log().find("no microphone of Conference Mirelta Two"));
}

TEST_F(AudioEndpoint, WithoutAMatchNothingChanges) {
    PulseServer pulse({{"sink", "speakers", "Speakers"}, {"sink", "lower", "mirelta lowercase"}});
    ASSERT_TRUE(pulse.ready());
    run("pactl set-default-sink lower");
    EXPECT_EQ(1, set_default_audio_endpoint(2000));
    EXPECT_EQ("lower", pulse.default_sink());
}

TEST_F(AudioEndpoint, ADeviceWithoutANameStopsTheWalk) {
    PulseServer pulse({{"sink", "speakers", "Speakers"},
                       {"sink", "blank", ""},
                       {"sink", "phone", "Mirelta Speakerphone"}});
    ASSERT_TRUE(pulse.ready());
    EXPECT_EQ(0, set_default_audio_endpoint(2000));
    EXPECT_EQ("speakers", pulse.default_sink());
    EXPECT_EQ("6 device count 0, device name Speakers\n6 device name is empty\n", log());
}

TEST_F(AudioEndpoint, TheWorkerDoesTheSameWithoutBlockingTheCaller) {
    PulseServer pulse(
        {{"sink", "speakers", "Speakers"}, {"sink", "phone", "Mirelta Speakerphone"}});
    ASSERT_TRUE(pulse.ready());
    select_default_endpoint_async();
    select_default_endpoint_async();  // queued behind the first
    default_endpoint_wait();
    EXPECT_EQ("phone", pulse.default_sink());
}

TEST_F(AudioEndpoint, NoSoundServerIsLoggedOnceAndIsNoError) {
    TempDir dir;
    setenv("PULSE_SERVER", ("unix:" + dir.file("nothing-here")).c_str(), 1);
    EXPECT_EQ(0, set_default_audio_endpoint(1000));
    EXPECT_EQ(0, set_default_audio_endpoint(1000));
    unsetenv("PULSE_SERVER");
    EXPECT_EQ("6 no sound server, the default sound device is left as it is\n", log());
}

}  // namespace
