/*
 * Drives timed isochronous playback and capture, plus optional interrupt polling, over a
 * urb_client in one of two request patterns, and tallies the replies into a stream_result. run()
 * primes or paces the submissions, then drains and unlinks whatever is left. Each submit_* call
 * registers a reply callback that runs on the client's reader thread; it updates statistics and,
 * where the pattern calls for it, resubmits. mu_ guards the seqnum sets and everything written
 * into the result, because the calling thread and the reader thread both touch them. When enabled,
 * onset detection stamps pulse positions in played and captured audio for later latency matching.
 */
#include "streaming.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>

#include "platform/byte_order.h"
#include "platform/os/os_time.h"

namespace {

constexpr int FRAME_MS = 10;
constexpr uint32_t WINDOWS_PACKETS = 10;
constexpr int WINDOWS_MAX_OUTSTANDING = 3;  // transfers queued ahead per direction
constexpr int LINUX_CAPTURE_URBS = 12;
constexpr uint32_t LINUX_PLAYBACK_PACKETS = 6;
constexpr int LINUX_PLAYBACK_URBS = 4;
constexpr int DRAIN_MS = 1000;  // time given to outstanding requests after the end
constexpr int UNLINK_WAIT_MS = 1000;
constexpr uint64_t US_PER_PACKET = 1000;  // one isochronous packet per 1 ms frame
constexpr uint64_t US_PER_S = 1000000;

// Holds references to the client and the config, so both must outlive run(); every counter, sample
// and stamp goes into *out_.
class streamer {
  public:
    streamer(urb_client &c, const stream_config &cfg, stream_result *out)
        : c_(c), cfg_(cfg), out_(out) {
        // Each direction has its own detector, so pulses found in played audio and captured audio
        // are tracked apart.
        pulse_detector_init(&pb_pulses_, cfg.rate);
        pulse_detector_init(&cp_pulses_, cfg.rate);
    }

    int run() {
        // Marks the end of the streaming phase only. Draining and unlinking come afterwards, so
        // the call lasts up to about seconds plus DRAIN_MS plus the unlink waits.
        const uint64_t end = os_mono_ms() + static_cast<uint64_t>(cfg_.seconds) * 1000;
        if (cfg_.hid_poll) submit_hid();
        // In the Linux pattern a fixed number of requests is primed here. Each reply callback
        // resubmits one of the same size, so the count in flight stays at the primed number while
        // running_ holds. The loop below only wakes every FRAME_MS to detect stalls.
        if (cfg_.shape == host_shape::linux_) {
            for (int i = 0; i < LINUX_CAPTURE_URBS && cfg_.capture; i++) submit_capture(1);
            for (int i = 0; i < LINUX_PLAYBACK_URBS && cfg_.play; i++)
                submit_playback(LINUX_PLAYBACK_PACKETS);
            while (os_mono_ms() < end && c_.alive()) {
                uint64_t due = os_mono_ms() + FRAME_MS;
                os_sleep_ms(FRAME_MS);
                note_wake(due);
            }
        } else {
            // In the Windows pattern, each 10 ms turn tops up each direction to
            // WINDOWS_MAX_OUTSTANDING transfers of 10 packets.
            uint64_t next = os_mono_ms();
            bool behind = false;  // a stall already counted, not yet caught up
            while (next < end && c_.alive()) {
                if (cfg_.play && outstanding(pb_seqs_) < WINDOWS_MAX_OUTSTANDING)
                    submit_playback(WINDOWS_PACKETS);
                if (cfg_.capture && outstanding(cp_seqs_) < WINDOWS_MAX_OUTSTANDING)
                    submit_capture(WINDOWS_PACKETS);
                // next advances by a fixed step rather than from now, so after a late wake the
                // turns run without sleeping until the schedule catches up. Example: woken at 1030
                // for a turn due at 1010 counts one 20 ms stall; the turns for 1020 and 1030 then
                // run back to back and count nothing more.
                next += FRAME_MS;
                uint64_t now = os_mono_ms();
                if (next > now) {
                    os_sleep_ms(static_cast<unsigned>(next - now));
                    behind = false;
                }
                // behind stops one stall from being counted again on each catch-up turn. It clears
                // only after a turn that actually slept.
                if (!behind) behind = note_wake(next);
            }
        }
        // Cleared before the drain so callbacks stop resubmitting; otherwise the Linux pattern and
        // HID polling would keep refilling the sets.
        running_ = false;
        // Outstanding audio is answered at the device's pace; what is left
        // after that is unlinked, as a host does when it stops a stream.
        const uint64_t drain_end = os_mono_ms() + DRAIN_MS;
        // Only playback and capture are waited for here; HID polls go straight to the unlink step
        // below.
        while (os_mono_ms() < drain_end && c_.alive() &&
               (outstanding(pb_seqs_) || outstanding(cp_seqs_)))
            os_sleep_ms(FRAME_MS);
        // Each set is copied under mu_ because reply callbacks on the reader thread still erase
        // from it. The copy is walked without the lock, so unlink() can block while callbacks
        // proceed. Every nonzero return counts as unlinked, including the 1 that unlink() gives on
        // a timeout or a dead connection.
        for (auto *set : {&pb_seqs_, &cp_seqs_, &hid_seqs_}) {
            std::set<uint32_t> left;
            {
                std::lock_guard<std::mutex> lk(mu_);
                left = *set;
            }
            for (uint32_t s : left) {
                if (c_.unlink(s, UNLINK_WAIT_MS) != 0) out_->unlinked++;
                std::lock_guard<std::mutex> lk(mu_);
                set->erase(s);
            }
        }
        return c_.alive() ? 0 : -1;
    }

  private:
    // The loop runs at os_mono_ms() for a turn due at due_ms: true when that
    // is a stall, which is counted.
    bool note_wake(uint64_t due_ms) {
        uint64_t now = os_mono_ms();
        // Example with HOST_STALL_MS 5: a turn due at 1000 that wakes at 1004 is on time; waking
        // at 1007 counts a stall of 7 ms and raises the maximum if it is larger.
        if (now < due_ms + HOST_STALL_MS) return false;
        std::lock_guard<std::mutex> lk(mu_);
        out_->host_stalls++;
        out_->host_stall_max_ms = std::max(out_->host_stall_max_ms, now - due_ms);
        return true;
    }

    // Locked because callbacks on the reader thread erase from the same sets.
    size_t outstanding(const std::set<uint32_t> &s) {
        std::lock_guard<std::mutex> lk(mu_);
        return s.size();
    }

    // Builds back-to-back packets of equal size. For n 10 and size 32 the offsets are 0, 32, …,
    // 288 within a 320-byte buffer.
    static std::vector<vbus_iso_desc> packets(uint32_t n, uint16_t size) {
        std::vector<vbus_iso_desc> iso(n);
        for (uint32_t i = 0; i < n; i++) iso[i] = {i * size, size, 0, 0};
        return iso;
    }

    // Called with mu_ held, in the order the audio was made or taken.
    static void note_onsets(pulse_detector *d, const std::vector<int16_t> &audio, uint64_t at_us,
                            uint32_t seq, std::vector<onset_stamp> *out) {
        std::vector<size_t> found;
        pulse_detector_feed(d, audio.data(), audio.size(), &found);
        // Each onset is stamped with the request's time and seqnum plus its sample offset within
        // this chunk. One detector is fed every chunk of its direction, in order.
        for (size_t off : found) out->push_back({at_us, seq, static_cast<uint32_t>(off)});
    }

    void submit_playback(uint32_t n) {
        urb_request r;
        r.dir = VBUS_DIR_OUT;
        r.ep = cfg_.pb_ep & 0x0f;
        r.iso = packets(n, cfg_.pb_packet);
        r.length = n * cfg_.pb_packet;
        r.out.resize(r.length);
        std::vector<int16_t> audio;
        // Writes one little-endian 16-bit sample per two bytes. With loop_source the source wraps
        // by modulo. Without it, every sample after src_pos_ passes the end is zero. An empty
        // source gives silence.
        for (size_t i = 0; i + 1 < r.out.size(); i += 2) {
            int16_t v = 0;
            if (!cfg_.source.empty() && (cfg_.loop_source || src_pos_ < cfg_.source.size()))
                v = cfg_.source[src_pos_++ % cfg_.source.size()];
            if (cfg_.mark_onsets) audio.push_back(v);
            put_le16(r.out.data() + i, static_cast<uint16_t>(v));
        }
        // mu_ is held across c_.submit. The reply callback takes mu_ on the reader thread, so it
        // cannot erase the seqnum before it is inserted below, or look for onsets before they are
        // stamped.
        std::lock_guard<std::mutex> lk(mu_);
        uint32_t seq = c_.submit(r, [this, n](uint32_t s, const urb_result &res) {
            {
                std::lock_guard<std::mutex> lk2(mu_);
                pb_seqs_.erase(s);
                out_->playback.reply(res.done_us, res.actual, res.status != 0);
                // The reply tells when the device finished with the request's audio.
                for (auto it = out_->play_onsets.rbegin();
                     it != out_->play_onsets.rend() && it->seqnum >= s; ++it)
                    if (it->seqnum == s) {
                        // Onsets are appended in seqnum order, so the scan from the back stops at
                        // the first older seqnum. due_us treats the reply as the end of n 1 ms
                        // packets. Example: n 6, reply at 100000 µs, offset 16 at 16000 Hz gives
                        // 100000 − 6000 + 1000 = 95000 µs.
                        it->reply_us = res.done_us;
                        it->due_us = res.done_us - n * US_PER_PACKET +
                                     it->offset * US_PER_S / static_cast<uint64_t>(cfg_.rate);
                    }
            }
            // Resubmits only after lk2 is released, since submit_playback takes mu_ again and
            // std::mutex is not recursive.
            if (running_ && cfg_.shape == host_shape::linux_) submit_playback(n);
        });
        // A zero seq means the client is dead or the send failed, so nothing is recorded for it.
        if (seq) {
            pb_seqs_.insert(seq);
            out_->playback.submitted++;
            // submit() returns once the request is written: the device has it.
            if (cfg_.mark_onsets)
                note_onsets(&pb_pulses_, audio, os_mono_us(), seq, &out_->play_onsets);
        }
    }

    void submit_capture(uint32_t n) {
        urb_request r;
        r.dir = VBUS_DIR_IN;
        r.ep = cfg_.cp_ep & 0x0f;
        r.iso = packets(n, cfg_.cp_packet);
        r.length = n * cfg_.cp_packet;
        std::lock_guard<std::mutex> lk(mu_);
        uint32_t seq = c_.submit(r, [this, n](uint32_t s, const urb_result &res) {
            {
                std::lock_guard<std::mutex> lk2(mu_);
                cp_seqs_.erase(s);
                out_->capture.reply(res.done_us, res.actual, res.status != 0);
                // first marks where this reply's samples begin, so only those samples reach the
                // detector. Each packet contributes its actual_length bytes, read from its own
                // offset; an odd last byte is dropped.
                size_t first = out_->captured.size();
                for (const auto &d : res.iso)
                    for (uint32_t k = 0; k + 1 < d.actual_length; k += 2) {
                        out_->captured.push_back(
                            static_cast<int16_t>(get_le16(res.data.data() + d.offset + k)));
                    }
                if (cfg_.mark_onsets) {
                    std::vector<int16_t> audio(out_->captured.begin() + first,
                                               out_->captured.end());
                    // Capture onsets carry the reply's arrival time, not a submission time.
                    note_onsets(&cp_pulses_, audio, res.done_us, s, &out_->capture_onsets);
                }
            }
            if (running_ && cfg_.shape == host_shape::linux_) submit_capture(n);
        });
        if (seq) {
            cp_seqs_.insert(seq);
            out_->capture.submitted++;
        }
    }

    void submit_hid() {
        urb_request r;
        r.dir = VBUS_DIR_IN;
        r.ep = cfg_.int_ep & 0x0f;
        r.length = cfg_.int_packet;
        std::lock_guard<std::mutex> lk(mu_);
        uint32_t seq = c_.submit(r, [this](uint32_t s, const urb_result &res) {
            {
                std::lock_guard<std::mutex> lk2(mu_);
                hid_seqs_.erase(s);
                out_->hid.reply(res.done_us, res.actual, res.status != 0);
                // Only successful reports are kept, but every reply, failed ones too, is printed
                // as space-separated hex.
                if (res.status == 0) out_->hid_reports.push_back(res.data);
            }
            std::string hex;
            char b[4];
            for (uint8_t v : res.data) {
                snprintf(b, sizeof b, "%02x ", v);
                hex += b;
            }
            if (!hex.empty()) hex.pop_back();
            printf("hid-in: %s\n", hex.c_str());
            fflush(stdout);
            // HID polling resubmits in both patterns while running_ holds, keeping one poll
            // outstanding.
            if (running_) submit_hid();
        });
        if (seq) {
            hid_seqs_.insert(seq);
            out_->hid.submitted++;
        }
    }

    urb_client &c_;
    const stream_config &cfg_;
    stream_result *out_;
    std::atomic<bool> running_{true};
    std::mutex mu_;
    std::set<uint32_t> pb_seqs_, cp_seqs_, hid_seqs_;
    size_t src_pos_ = 0;
    pulse_detector pb_pulses_, cp_pulses_;
};

}  // namespace

// Intervals are measured between consecutive replies; the first reply only sets last_us. Example:
// replies at 10000, 20000 and 35000 µs give intervals of 10 and 15 ms, so min 10, max 15, sum 25
// and avg 12.5.
void stream_stats::reply(uint64_t at_us, uint32_t bytes_done, bool error) {
    replies++;
    bytes += bytes_done;
    if (error) errors++;
    if (last_us) {
        double ms = static_cast<double>(at_us - last_us) / 1000.0;
        // min_ms starts at 0, so the first interval seeds it instead of being compared.
        min_ms = intervals ? std::min(min_ms, ms) : ms;
        max_ms = std::max(max_ms, ms);
        sum_ms += ms;
        intervals++;
    }
    last_us = at_us;
}

// avg prints as 0.0 when no interval was measured, which avoids dividing by zero.
std::string stream_stats::line(const char *name) const {
    char buf[256];
    snprintf(buf, sizeof buf,
             "%s: requests %llu replies %llu errors %llu bytes %llu interval_ms min %.1f avg %.1f "
             "max %.1f",
             name, static_cast<unsigned long long>(submitted),
             static_cast<unsigned long long>(replies), static_cast<unsigned long long>(errors),
             static_cast<unsigned long long>(bytes), min_ms, intervals ? sum_ms / intervals : 0.0,
             max_ms);
    return buf;
}

// Runs on the calling thread while replies arrive on the client's reader thread.
int run_streams(urb_client &c, const stream_config &cfg, stream_result *out) {
    streamer s(c, cfg, out);
    return s.run();
}
