/*
 * Makes the speakerphone's output and microphone the desktop's default sound devices, and runs
 * that choice on a background thread on request. CPulseClient drives one PulseAudio mainloop on
 * the calling thread. Each call starts an operation and spins the loop until it ends or a deadline
 * fixed at construction passes. set_default_audio_endpoint connects, lists outputs, sets the
 * chosen one as default, then lists inputs and sets the matching one. CEndpointWorker keeps one
 * thread at a time and folds requests made during a run into a single extra run.
 */
#include "platform/audio_endpoint.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "platform/os/os_thread.h"

namespace {

// Matched as a plain, case-sensitive substring of a device's description.
constexpr const char *DEVICE_WORD = "Mirelta";
// How long the worker waits for the sound server.
constexpr int WORKER_TIMEOUT_MS = 5000;

using clock_type = std::chrono::steady_clock;

// card keeps whatever the server reports, including PA_INVALID_INDEX, which matching_source treats
// as no card to match.
struct device_info {
    std::string name;         // the server's id of the device
    std::string description;  // what the desktop shows
    uint32_t card = PA_INVALID_INDEX;
    bool monitor = false;  // an output's monitor (sources only)
};

// One short-lived connection to the sound server, driven on the calling
// thread with a deadline.
class CPulseClient {
  public:
    // The deadline is taken here, so connect and every later list or set call share one timeout_ms
    // budget. If the mainloop cannot be created, ctx_ stays null and connect returns -2.
    explicit CPulseClient(int timeout_ms)
        : deadline_(clock_type::now() + std::chrono::milliseconds(timeout_ms)) {
        ml_ = pa_mainloop_new();
        if (ml_) ctx_ = pa_context_new(pa_mainloop_get_api(ml_), "Ostrelle");
    }
    // The context is disconnected and released before the mainloop it was created on is freed.
    ~CPulseClient() {
        if (ctx_) {
            pa_context_disconnect(ctx_);
            pa_context_unref(ctx_);
        }
        if (ml_) pa_mainloop_free(ml_);
    }
    CPulseClient(const CPulseClient &) = delete;
    CPulseClient &operator=(const CPulseClient &) = delete;

    // 0 connected; -1 no server to talk to; -2 another failure (error()).
    int connect() {
        if (!ctx_) return -2;
        // Never start a sound server of our own: the user's desktop runs one or none.
        if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return no_server() ? -1 : -2;
        // Stops on READY or on any state that is no longer good, such as failed or terminated;
        // only READY counts as connected.
        bool ok = run_until([this] {
            pa_context_state_t s = pa_context_get_state(ctx_);
            return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        });
        if (ok && pa_context_get_state(ctx_) == PA_CONTEXT_READY) return 0;
        // This separates a server that was too slow from one that is absent, because the caller
        // stays quiet only in the second case.
        if (!ok) timed_out_ = true;
        return no_server() ? -1 : -2;
    }

    bool timed_out() const { return timed_out_; }
    const char *error() const {
        // A timeout gets its own text instead of the context's errno text.
        return timed_out_ ? "no answer in time" : pa_strerror(pa_context_errno(ctx_));
    }
    int error_code() const { return pa_context_errno(ctx_); }

    int list_sinks(std::vector<device_info> *out) {
        return wait(pa_context_get_sink_info_list(ctx_, &sink_cb, out));
    }
    int list_sources(std::vector<device_info> *out) {
        return wait(pa_context_get_source_info_list(ctx_, &source_cb, out));
    }
    // done_ok_ is cleared first, so a success callback that never runs counts as failure;
    // success_cb stores the server's verdict in it.
    int set_default_sink(const std::string &name) {
        done_ok_ = 0;
        if (wait(pa_context_set_default_sink(ctx_, name.c_str(), &success_cb, this)) < 0) return -1;
        return done_ok_ ? 0 : -1;
    }
    int set_default_source(const std::string &name) {
        done_ok_ = 0;
        if (wait(pa_context_set_default_source(ctx_, name.c_str(), &success_cb, this)) < 0)
            return -1;
        return done_ok_ ? 0 : -1;
    }

  private:
    bool no_server() const {
        const int e = pa_context_errno(ctx_);
        // These errno values mean nothing is there to talk to; set_default_audio_endpoint treats
        // them as the quiet no-server case.
        return e == PA_ERR_CONNECTIONREFUSED || e == PA_ERR_NOENTITY || e == PA_ERR_INVALIDSERVER;
    }

    template <typename Pred>
    bool run_until(Pred done) {
        // Each pass gives the poll the remaining time in microseconds as its timeout, so no single
        // poll sleeps past the deadline; with 5000 ms left that is 5 000 000. Any loop error ends
        // the wait as a failure.
        while (!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                deadline_ - clock_type::now());
            if (left.count() <= 0) return false;
            if (pa_mainloop_prepare(ml_, int(left.count())) < 0 || pa_mainloop_poll(ml_) < 0 ||
                pa_mainloop_dispatch(ml_) < 0)
                return false;
        }
        return true;
    }

    // Runs the loop until the operation ends; 0 done, -1 failed or late.
    int wait(pa_operation *op) {
        if (!op) return -1;
        // An unfinished operation is cancelled so that its callback no longer runs into the
        // caller's vector or this object. timed_out_ is set only while the context is still ready,
        // so a dropped connection is reported through the context errno instead.
        bool ok = run_until([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
        const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
        if (!ok) {
            timed_out_ = pa_context_get_state(ctx_) == PA_CONTEXT_READY;
            pa_operation_cancel(op);
        }
        pa_operation_unref(op);
        // Success needs a DONE operation and a context that is still ready; a cancelled operation
        // or a context that failed meanwhile gives -1.
        return ok && done && pa_context_get_state(ctx_) == PA_CONTEXT_READY ? 0 : -1;
    }

    static void sink_cb(pa_context *, const pa_sink_info *i, int eol, void *user) {
        // The list callback runs a last time with eol set and no info to mark the end of the list,
        // which adds nothing.
        if (eol || !i) return;
        device_info d;
        d.name = i->name ? i->name : "";
        d.description = i->description ? i->description : "";
        d.card = i->card;
        static_cast<std::vector<device_info> *>(user)->push_back(d);
    }
    static void source_cb(pa_context *, const pa_source_info *i, int eol, void *user) {
        if (eol || !i) return;
        device_info d;
        d.name = i->name ? i->name : "";
        d.description = i->description ? i->description : "";
        d.card = i->card;
        // A source that monitors an output is flagged here so it is never chosen as the
        // microphone.
        d.monitor = i->monitor_of_sink != PA_INVALID_INDEX;
        static_cast<std::vector<device_info> *>(user)->push_back(d);
    }
    static void success_cb(pa_context *, int success, void *user) {
        static_cast<CPulseClient *>(user)->done_ok_ = success;
    }

    clock_type::time_point deadline_;
    pa_mainloop *ml_ = nullptr;
    pa_context *ctx_ = nullptr;
    bool timed_out_ = false;
    int done_ok_ = 0;
};

// exchange lets only the first no-server result in the process log its message, even across
// threads.
std::atomic<bool> no_server_logged{false};

bool has_device_word(const std::string &description) {
    return description.find(DEVICE_WORD) != std::string::npos;
}

// The phone's microphone: the last input (never a monitor) whose description
// carries the device word, one on the output's own card first.
const device_info *matching_source(const std::vector<device_info> &sources,
                                   const device_info &sink) {
    const device_info *any = nullptr, *same_card = nullptr;
    for (const device_info &s : sources) {
        if (s.monitor || s.name.empty() || !has_device_word(s.description)) continue;
        any = &s;
        // Both pointers keep being overwritten, so they end on the last qualifying source. With
        // matches on cards 1, 2, 2 and the sink on card 2, the third match is returned through
        // same_card. With the sink on card 5, the third is returned through any.
        if (sink.card != PA_INVALID_INDEX && s.card == sink.card) same_card = &s;
    }
    return same_card ? same_card : any;
}

}  // namespace

int set_default_audio_endpoint(int timeout_ms) {
    CPulseClient pulse(timeout_ms);
    int rc = pulse.connect();
    // Only an absent server that answered in time is the quiet case. A timeout or any other
    // connect failure is logged as an error, and both return 0.
    if (rc == -1 && !pulse.timed_out()) {
        if (!no_server_logged.exchange(true))
            log_print(0, LL_INFO, "no sound server, the default sound device is left as it is\n");
        return 0;
    }
    if (rc != 0) {
        log_print(0, LL_ERR, "Unable to connect to the sound server: %s\n", pulse.error());
        return 0;
    }

    std::vector<device_info> sinks;
    if (pulse.list_sinks(&sinks) < 0) {
        log_print(0, LL_INFO, "Unable to retrieve device collection: %x\n",
                  unsigned(pulse.error_code()));
        return 0;
    }
    // result stays 1 only if every output is examined. An empty description or name stops the walk
    // with 0, yet a match already seen before the stop is still made the default.
    int result = 1;
    const device_info *chosen = nullptr;
    for (size_t n = 0; n < sinks.size(); ++n) {
        const device_info &d = sinks[n];
        if (d.description.empty()) {
            log_print(0, LL_INFO, "device name is empty\n");
            result = 0;
            break;
        }
        if (d.name.empty()) {
            log_print(0, LL_INFO, "Unable to get endpoint for endpoint: %x\n", unsigned(n));
            result = 0;
            break;
        }
        // chosen points into sinks, which is not changed again, so it stays valid for the rest of
        // the function.
        if (has_device_word(d.description)) chosen = &d;
        log_print(0, LL_INFO, "device count %d, device name %s\n", int(n), d.description.c_str());
    }
    // With no matching output, the default input is not touched either.
    if (!chosen) return result;

    // Every match becomes the default in turn, so the last one stays: setting
    // only that one moves the desktop's streams once instead of several times.
    if (pulse.set_default_sink(chosen->name) < 0)
        log_print(0, LL_ERR, "Set Default Endpoint failed, ret:%d\n", pulse.error_code());

    // Calls should also record from the phone's microphone.
    std::vector<device_info> sources;
    // A failed input listing still returns result, because the output has already been handled.
    if (pulse.list_sources(&sources) < 0) {
        log_print(0, LL_INFO, "Unable to retrieve device collection: %x\n",
                  unsigned(pulse.error_code()));
        return result;
    }
    const device_info *mic = matching_source(sources, *chosen);
    if (!mic) {
        log_print(0, LL_INFO, "no microphone of %s, the default input is left as it is\n",
                  chosen->description.c_str());
    } else if (pulse.set_default_source(mic->name) < 0) {
        log_print(0, LL_ERR, "Set Default Endpoint failed, ret:%d\n", pulse.error_code());
    } else {
        log_print(0, LL_INFO, "default input device %s\n", mic->description.c_str());
    }
    return result;
}

// ---- worker ---------------------------------------------------------------

namespace {

// One worker at a time; a request during a run asks for one more run.
class CEndpointWorker {
  public:
    // The lock is released before the join because run takes the same lock after each pass;
    // joining while holding it would deadlock.
    ~CEndpointWorker() {
        std::unique_lock<std::mutex> g(lock_);
        if (thread_.joinable()) {
            g.unlock();
            thread_.join();
        }
    }

    // While busy_ is set, the running thread still checks again_ before it exits. Any number of
    // requests during a run therefore add just one more run.
    void request() {
        std::lock_guard<std::mutex> g(lock_);
        if (busy_) {
            again_ = true;
            return;
        }
        if (thread_.joinable()) thread_.join();  // a finished run: returns at once
        busy_ = true;
        // busy_ is set under the lock before the thread starts, so a wait() right after request()
        // blocks for this run.
        thread_ = os_thread_start([this] { run(); });
    }

    void wait() {
        std::unique_lock<std::mutex> g(lock_);
        // Also waits through queued reruns, because busy_ is cleared only when a pass ends with
        // again_ unset.
        idle_.wait(g, [this] { return !busy_; });
    }

  private:
    void run() {
        for (;;) {
            // The selection runs without the lock held, so requests can arrive and set again_ in
            // the meantime.
            set_default_audio_endpoint(WORKER_TIMEOUT_MS);
            std::lock_guard<std::mutex> g(lock_);
            if (!again_) {
                busy_ = false;
                idle_.notify_all();
                return;
            }
            again_ = false;
        }
    }

    std::mutex lock_;
    std::condition_variable idle_;
    std::thread thread_;
    bool busy_ = false;
    bool again_ = false;
};

// A function-local static built on first use. Its destructor runs at program exit and joins any
// remaining thread.
CEndpointWorker &worker() {
    static CEndpointWorker w;
    return w;
}

}  // namespace

void select_default_endpoint_async() {
    worker().request();
}

void default_endpoint_wait() {
    worker().wait();
}
