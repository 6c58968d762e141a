// bench_latency: each direction's audio latency through the real programs.
// phone-sim (the phone), ostrelle --headless and usb-host-emu (the PC's USB
// stack) run on this machine and share CLOCK_MONOTONIC. Both ends play a
// pulse train; each tool logs the time of every pulse onset it hands on or
// takes in, and the onsets are paired in order:
//   usb-play->rtp  usb-host-emu submits the request carrying the onset ->
//                  phone-sim receives the RTP packet carrying it;
//   rtp->usb-capture  phone-sim sends the RTP packet carrying the onset ->
//                  usb-host-emu receives the capture reply carrying it.
// Both host request shapes are run in turn on one pairing of the programs.
// Exit 0: measured and within the goals; 1: measured, a goal missed;
// 2: nothing measured (the log files are kept).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/latency/bench_process.h"
#include "bench/latency/latency_analysis.h"
#include "media/dsp/dsp_setup.h"
#include "platform/os/os_time.h"

namespace {

constexpr int kDefaultSeconds = 10;
constexpr int kDefaultPeriodMs = 200;
constexpr double kPlayGoalMs = 12.0;      // host playback -> RTP on the wire, p95
constexpr double kCaptureSlackMs = 10.0;  // RTP -> host capture: the buffer's target plus this
constexpr int kHostGraceMs = 30000;       // usb-host-emu beyond its streaming time
constexpr int kStopWaitMs = 10000;
constexpr int kSettleMs = 500;  // between two host runs
constexpr int64_t kUsPerMs = 1000;

struct options {
    std::string bin;
    int seconds = kDefaultSeconds;
    int period_ms = kDefaultPeriodMs;
    bool keep = false;
    std::vector<std::string> shapes = {"linux", "windows"};
};

void usage() {
    printf(
        "usage: bench_latency [--bin DIR] [--seconds N] [--period MS] [--host linux|windows]...\n"
        "                     [--keep]\n"
        "  --seconds N   streaming time per host shape (default %d)\n"
        "  --period MS   pulse period in both directions (default %d)\n"
        "  --host SHAPE  measure only the named shapes (default both)\n"
        "  --keep        keep the work folder with every log\n",
        kDefaultSeconds, kDefaultPeriodMs);
}

bool parse_int(const char *s, int lo, int hi, int *out) {
    char *end = nullptr;
    long v = strtol(s, &end, 10);
    if (!*s || *end || v < lo || v > hi) return false;
    *out = static_cast<int>(v);
    return true;
}

int parse_options(int argc, char **argv, options *o) {
    bool shapes_given = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = true;
        if (a == "--keep") {
            o->keep = true;
            continue;
        }
        if (a == "--help" || a == "-h") {
            usage();
            return 1;
        }
        if (!v) {
            ok = false;
        } else if (a == "--bin") {
            o->bin = v;
        } else if (a == "--seconds") {
            ok = parse_int(v, 1, 3600, &o->seconds);
        } else if (a == "--period") {
            ok = parse_int(v, 100, 2000, &o->period_ms);
        } else if (a == "--host") {
            ok = !strcmp(v, "linux") || !strcmp(v, "windows");
            if (ok && !shapes_given) o->shapes.clear();
            shapes_given = true;
            if (ok) o->shapes.push_back(v);
        } else {
            ok = false;
        }
        if (!ok) {
            fprintf(stderr, "bench_latency: bad or incomplete option %s\n", a.c_str());
            usage();
            return -1;
        }
        i++;
    }
    return 0;
}

// One host shape's result for both directions.
struct shape_result {
    std::string shape;
    bool ran = false;
    latency_summary play, capture, held, device;
    size_t play_lost = 0, capture_lost = 0;
};

// The three programs and their work folder.
class bench_run {
  public:
    explicit bench_run(const options &o) : o_(o) {}
    ~bench_run() { stop_all(); }

    bool start() {
        char tmpl[] = "/tmp/bench-latency.XXXXXX";
        if (!mkdtemp(tmpl)) return say("cannot make a work folder");
        work_ = tmpl;
        phone_onsets_ = work_ + "/phone_onsets.txt";
        std::string error;
        if (!bench_start_paired(o_.bin, work_,
                                {"--media-pulses", std::to_string(o_.period_ms),
                                 "--media-timestamps", phone_onsets_},
                                &phone_, &ostrelle_, &usbip_port_, &error))
            return say(error);
        return true;
    }

    // Streams one host shape; its onset log is read after the phone's is written.
    bool stream(const std::string &shape) {
        const std::string base = work_ + "/host_" + shape;
        bench_child host;
        if (bench_spawn(
                {o_.bin + "/usb-host-emu", "--port", std::to_string(usbip_port_), "--host", shape,
                 "--play", "pulses:" + std::to_string(o_.period_ms), "--capture", base + ".wav",
                 "--timestamps", base + "_onsets.txt", "--seconds", std::to_string(o_.seconds)},
                {}, base + ".log", false, &host) != 0)
            return say("cannot start usb-host-emu");
        int rc = bench_wait(&host, o_.seconds * 1000 + kHostGraceMs);
        if (rc < 0) rc = bench_stop(&host, SIGTERM, kStopWaitMs);
        os_sleep_ms(kSettleMs);
        if (rc != 0)
            return say("usb-host-emu --host " + shape + " ended with " + std::to_string(rc) +
                       ":\n" + bench_last_lines(base + ".log", 8));
        return true;
    }

    // Ends Ostrelle, then the phone, which writes its onsets when its stream stops.
    void stop_all() {
        if (ostrelle_.pid > 0) bench_stop(&ostrelle_, SIGTERM, kStopWaitMs);
        if (phone_.pid > 0) {
            if (phone_.stdin_fd >= 0 && write(phone_.stdin_fd, "quit\n", 5) != 5) {
                // The phone reads SIGTERM as quit as well.
            }
            if (bench_wait(&phone_, kStopWaitMs) < 0) bench_stop(&phone_, SIGTERM, kStopWaitMs);
        }
    }

    shape_result analyse(const std::string &shape) {
        shape_result r;
        r.shape = shape;
        std::vector<onset_line> host, phone;
        int bad = 0;
        if (read_onset_log(work_ + "/host_" + shape + "_onsets.txt", &host, &bad) < 0 ||
            read_onset_log(phone_onsets_, &phone, &bad) < 0)
            return r;
        if (bad) printf("warning: %d malformed onset lines skipped\n", bad);
        r.ran = true;
        const uint64_t window = static_cast<uint64_t>(o_.period_ms) * kUsPerMs;
        // Playback: requests the device answered, so their audio was taken.
        std::vector<uint64_t> played, due;
        std::vector<int64_t> held;
        for (const auto &l : host)
            if (l.kind == "play" && l.reply_us != 0) {
                played.push_back(l.mono_us);
                due.push_back(l.due_us);
                held.push_back(static_cast<int64_t>(l.reply_us - l.mono_us));
            }
        if (!played.empty()) {
            auto rtp = onset_times(phone, "received", played.front(), played.back() + window);
            r.play = summarise(pair_onsets(played, rtp, window, &r.play_lost));
            r.held = summarise(held);
            // The device's own part: from its slot reaching the onset to the wire.
            std::sort(due.begin(), due.end());
            r.device = summarise(pair_onsets(due, rtp, window, nullptr));
        }
        // Capture: the phone's pulses that could have reached this run's replies.
        auto captured = onset_times(host, "capture");
        if (!captured.empty()) {
            uint64_t from = captured.front() > window ? captured.front() - window : 0;
            auto sent = onset_times(phone, "sent", from, captured.back());
            r.capture = summarise(pair_onsets(sent, captured, window, &r.capture_lost));
        }
        return r;
    }

    const std::string &work() const { return work_; }

  private:
    bool say(const std::string &why) {
        fprintf(stderr, "bench_latency: %s\n", why.c_str());
        return false;
    }
    const options &o_;
    std::string work_, phone_onsets_;
    int usbip_port_ = 0;
    bench_child phone_, ostrelle_;
};

void print_row(const char *shape, const char *dir, const latency_summary &s, size_t lost,
               double goal_ms, bool *all_met) {
    // A negative goal marks a figure shown for information only.
    if (goal_ms < 0) {
        printf("%-8s %-17s %5zu %5zu %8.2f %8.2f %8.2f %8s  %s\n", shape, dir, s.n, lost, s.p50_ms,
               s.p95_ms, s.max_ms, "-", s.n == 0 ? "NO DATA" : "info");
        return;
    }
    bool met = s.n > 0 && s.p95_ms <= goal_ms;
    if (!met) *all_met = false;
    printf("%-8s %-17s %5zu %5zu %8.2f %8.2f %8.2f %8.1f  %s\n", shape, dir, s.n, lost, s.p50_ms,
           s.p95_ms, s.max_ms, goal_ms,
           s.n == 0 ? "NO DATA"
           : met    ? "pass"
                    : "FAIL");
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // A phone that has gone must not take the benchmark with it on "quit".
    signal(SIGPIPE, SIG_IGN);
    options o;
    int pr = parse_options(argc, argv, &o);
    if (pr != 0) return pr < 0 ? 2 : 0;
    if (o.bin.empty()) o.bin = bench_own_folder();
    const double target_ms = DSP_SETUP_RX_START_DELAY_MS;
    const double capture_goal = target_ms + kCaptureSlackMs;

    std::vector<shape_result> results;
    std::string work;
    {
        bench_run run(o);
        bool ok = run.start();
        work = run.work();
        // A shape that fails shows as NO DATA; the others are still measured.
        for (size_t i = 0; ok && i < o.shapes.size(); i++) run.stream(o.shapes[i]);
        run.stop_all();
        for (const auto &s : o.shapes) results.push_back(run.analyse(s));
    }

    printf(
        "latency: pulses every %d ms, %d s per host shape; goals: usb-play->rtp (device slot to "
        "RTP) p95 <= %.1f ms, "
        "rtp->usb-capture p95 <= %.1f ms (jitter buffer target %.0f ms = the receive engine's "
        "start delay, which floors its adaptive target; engine bounds %d-%d ms)\n",
        o.period_ms, o.seconds, kPlayGoalMs, capture_goal, target_ms, DSP_SETUP_RX_MIN_DELAY_MS,
        DSP_SETUP_RX_MAX_DELAY_MS);
    printf("%-8s %-17s %5s %5s %8s %8s %8s %8s  %s\n", "host", "direction", "n", "lost", "p50_ms",
           "p95_ms", "max_ms", "goal_ms", "result");
    bool measured = !results.empty(), met = true;
    for (const auto &r : results) {
        // The playback goal is the device's own part: from the moment its paced
        // slot takes the sound to the RTP packet. From the host's submission the
        // figure also holds the host's own queue of requests ahead (4 x 6 ms for
        // a Linux host), which no device can shorten; it is shown beside it.
        print_row(r.shape.c_str(), "usb-submit->rtp", r.play, r.play_lost, -1, &met);
        print_row(r.shape.c_str(), "usb-play->rtp", r.device, r.play_lost, kPlayGoalMs, &met);
        print_row(r.shape.c_str(), "rtp->usb-capture", r.capture, r.capture_lost, capture_goal,
                  &met);
        if (r.play.n == 0 || r.capture.n == 0) measured = false;
    }
    for (const auto &r : results)
        if (r.held.n)
            printf(
                "%s usb-play->rtp parts: submission -> device's reply p50 %.2f ms (the host's "
                "queue ahead plus the request's own length); device slot reaching the onset "
                "-> RTP n %zu p50 %.2f p95 %.2f max %.2f ms\n",
                r.shape.c_str(), r.held.p50_ms, r.device.n, r.device.p50_ms, r.device.p95_ms,
                r.device.max_ms);
    if (!measured || o.keep) {
        printf("logs kept in %s\n", work.c_str());
    } else if (!work.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(work, ec);
        if (ec) printf("cannot remove %s: %s\n", work.c_str(), ec.message().c_str());
    }
    if (!measured) return 2;
    return met ? 0 : 1;
}
