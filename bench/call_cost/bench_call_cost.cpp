// bench_call_cost: what a paired PC pays for Ostrelle. phone-sim (the phone),
// ostrelle --headless and usb-host-emu (a Linux host's USB stack) run on this
// machine; over a fixed window the program's CPU time and the context
// switches of all its threads are read from /proc (schedstat, status), once
// paired with the device exported and enumerated but no audio, and once
// streaming both ways with a Linux host's request shapes. Each thread's share of the wake-ups is
// listed so that a regression points at its source. Exit 0: measured and within the goals; 1: a
// goal missed; 2: nothing measured.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/latency/bench_process.h"
#include "platform/os/os_time.h"

namespace {

constexpr double kIdleCpuGoalPct = 0.1;
constexpr double kIdleWakeGoal = 5.0;  // wake-ups per second
constexpr double kStreamCpuGoalPct = 2.0;
constexpr int kDefaultSeconds = 10;
constexpr int kSettleMs = 2000;  // after the host attached or started streaming
constexpr int kStopWaitMs = 10000;

// CPU time of the whole process in clock ticks (user + system), from
// /proc/PID/stat; -1 when gone.
long long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    if (!std::getline(in, all)) return -1;
    size_t close = all.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(all.substr(close + 2));
    std::string f;
    long long utime = 0, stime = 0;
    // Fields after the name start at 3 (state); utime is 14, stime 15.
    for (int i = 3; i <= 15 && rest >> f; i++) {
        if (i == 14) utime = atoll(f.c_str());
        if (i == 15) stime = atoll(f.c_str());
    }
    return utime + stime;
}

// CPU time of all threads in nanoseconds from their schedstat (finer than
// the clock ticks of /proc/PID/stat); -1 when not available.
long long cpu_ns(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d) return -1;
    long long total = 0;
    bool any = false;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(dir + "/" + e->d_name + "/schedstat");
        long long ns = 0;
        if (in >> ns) {
            total += ns;
            any = true;
        }
    }
    closedir(d);
    return any ? total : -1;
}

// Context switches per thread (voluntary + involuntary), keyed "tid name".
std::map<std::string, long long> switches(pid_t pid) {
    std::map<std::string, long long> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(dir + "/" + e->d_name + "/status");
        std::string line, name;
        long long n = 0;
        while (std::getline(in, line)) {
            if (line.rfind("Name:", 0) == 0) name = line.substr(6);
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                n += atoll(line.substr(line.find(':') + 1).c_str());
        }
        out[std::string(e->d_name) + " " + name] = n;
    }
    closedir(d);
    return out;
}

struct window_result {
    bool ok = false;
    double cpu_pct = 0, wakes_per_s = 0;
    std::vector<std::pair<std::string, double>> threads;  // wake-ups/s per thread
};

window_result measure(pid_t pid, int seconds) {
    window_result r;
    long hz = sysconf(_SC_CLK_TCK);
    long long c0 = cpu_ticks(pid), n0 = cpu_ns(pid);
    auto s0 = switches(pid);
    uint64_t t0 = os_mono_ms();
    os_sleep_ms(static_cast<unsigned>(seconds * 1000));
    long long c1 = cpu_ticks(pid), n1 = cpu_ns(pid);
    auto s1 = switches(pid);
    double secs = static_cast<double>(os_mono_ms() - t0) / 1000.0;
    if (c0 < 0 || c1 < 0 || secs <= 0) return r;
    r.ok = true;
    double by_ticks = 100.0 * static_cast<double>(c1 - c0) / static_cast<double>(hz) / secs;
    r.cpu_pct = n0 >= 0 && n1 >= n0 ? 100.0 * static_cast<double>(n1 - n0) / 1e9 / secs : by_ticks;
    long long total = 0;
    for (auto &t : s1) {
        long long before = s0.count(t.first) ? s0[t.first] : 0;
        long long d = t.second - before;
        total += d;
        if (d > 0) r.threads.push_back({t.first, static_cast<double>(d) / secs});
    }
    r.wakes_per_s = static_cast<double>(total) / secs;
    return r;
}

class cost_run {
  public:
    explicit cost_run(std::string bin) : bin_(std::move(bin)) {}
    ~cost_run() { stop_all(); }

    bool start() {
        char tmpl[] = "/tmp/bench-call-cost.XXXXXX";
        if (!mkdtemp(tmpl)) return say("cannot make a work folder");
        work_ = tmpl;
        std::string error;
        if (!bench_start_paired(bin_, work_, {}, &phone_, &ostrelle_, &usbip_port_, &error))
            return say(error);
        return true;
    }

    // Starts usb-host-emu for seconds with the given extra options.
    bool host(const std::vector<std::string> &extra, int seconds, const std::string &name) {
        std::vector<std::string> argv = {bin_ + "/usb-host-emu",
                                         "--port",
                                         std::to_string(usbip_port_),
                                         "--host",
                                         "linux",
                                         "--seconds",
                                         std::to_string(seconds)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        if (bench_spawn(argv, {}, work_ + "/host_" + name + ".log", false, &host_) != 0)
            return say("cannot start usb-host-emu");
        return true;
    }
    void end_host() {
        if (host_.pid > 0 && bench_wait(&host_, kStopWaitMs + 30000) < 0)
            bench_stop(&host_, SIGTERM, kStopWaitMs);
        host_.pid = -1;
    }
    void stop_all() {
        end_host();
        if (ostrelle_.pid > 0) bench_stop(&ostrelle_, SIGTERM, kStopWaitMs);
        ostrelle_.pid = -1;
        if (phone_.pid > 0) bench_stop(&phone_, SIGTERM, kStopWaitMs);
        phone_.pid = -1;
    }
    pid_t ostrelle_pid() const { return ostrelle_.pid; }
    const std::string &work() const { return work_; }

  private:
    bool say(const std::string &why) {
        fprintf(stderr, "bench_call_cost: %s\n", why.c_str());
        return false;
    }
    std::string bin_, work_;
    int usbip_port_ = 0;
    bench_child phone_, ostrelle_, host_;
};

// A negative goal marks a row shown for information only.
void print(const char *state, const window_result &r, double cpu_goal, double wake_goal,
           bool *met) {
    bool cpu_ok = r.ok && (cpu_goal < 0 || r.cpu_pct < cpu_goal);
    bool wake_ok = r.ok && (wake_goal < 0 || r.wakes_per_s < wake_goal);
    if (!cpu_ok || !wake_ok) *met = false;
    char cgoal[32] = "-", wgoal[32] = "-";
    if (cpu_goal >= 0) snprintf(cgoal, sizeof cgoal, "< %.1f", cpu_goal);
    if (wake_goal >= 0) snprintf(wgoal, sizeof wgoal, "< %.0f", wake_goal);
    const char *verdict = !r.ok                 ? "NO DATA"
                          : cpu_goal < 0        ? "info"
                          : (cpu_ok && wake_ok) ? "pass"
                                                : "FAIL";
    printf("%-10s %9.3f %9s %12.1f %10s  %s\n", state, r.cpu_pct, cgoal, r.wakes_per_s, wgoal,
           verdict);
    for (auto &t : r.threads)
        if (t.second >= 0.5)
            printf("           thread %-28s %8.1f wake-ups/s\n", t.first.c_str(), t.second);
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    int seconds = kDefaultSeconds;
    std::string bin = bench_own_folder();
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--seconds")) seconds = atoi(argv[i + 1]);
        if (!strcmp(argv[i], "--bin")) bin = argv[i + 1];
    }
    if (seconds < 1 || seconds > 600) {
        fprintf(stderr, "usage: bench_call_cost [--bin DIR] [--seconds N (1..600)]\n");
        return 2;
    }
    window_result idle, polled, streaming;
    {
        cost_run run(bin);
        if (run.start()) {
            const int host_s = seconds + kSettleMs / 1000 + 2;
            // The host enumerates the device and lets it be: exported, no audio.
            if (run.host({"--enumerate"}, host_s, "idle")) {
                run.end_host();
                os_sleep_ms(kSettleMs);
                idle = measure(run.ostrelle_pid(), seconds);
            }
            // For information: a Linux host's usbhid keeps an interrupt
            // request pending, which the device answers every 20 ms.
            if (run.host({"--hid-poll"}, host_s, "polled")) {
                os_sleep_ms(kSettleMs);
                polled = measure(run.ostrelle_pid(), seconds);
                run.end_host();
            }
            os_sleep_ms(kSettleMs);
            if (run.host({"--play", "tone:440", "--capture", run.work() + "/capture.wav"}, host_s,
                         "streaming")) {
                os_sleep_ms(kSettleMs);
                streaming = measure(run.ostrelle_pid(), seconds);
                run.end_host();
            }
        }
        run.stop_all();
        std::error_code ec;
        std::filesystem::remove_all(run.work(), ec);
    }
    printf(
        "call cost of ostrelle --headless over %d s windows (CPU time and context switches of "
        "its threads from /proc; one core = 100 %%)\n",
        seconds);
    printf("%-10s %9s %9s %12s %10s  %s\n", "state", "cpu_%", "goal", "wakeups/s", "goal",
           "result");
    bool met = true;
    print("idle", idle, kIdleCpuGoalPct, kIdleWakeGoal, &met);
    bool info = true;
    print("hid-polled", polled, -1, -1, &info);
    print("streaming", streaming, kStreamCpuGoalPct, -1, &met);
    if (!idle.ok || !streaming.ok) return 2;
    return met ? 0 : 1;
}
