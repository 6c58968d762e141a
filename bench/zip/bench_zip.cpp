// Our ZIP writer against Info-ZIP's `zip -8 -r` on the same folder, in the
// same run: a data folder like a user's (a 50 MB program log of realistic
// lines, a few MB of capture audio, small files). Prints MB/s and archive
// size of each and our ratios to theirs.
//
//   bench_zip [--keep] [--runs N]
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/zip/zip_folder.h"

namespace fs = std::filesystem;

namespace {

// 50 << 20 = 52,428,800 bytes of main log.
constexpr size_t LOG_BYTES = 50u << 20;
constexpr size_t PCM_BYTES = 3u << 20;  // each of the two capture files
// With the two logs, the ini and the two capture files this gives SMALL_FILES + 5 files, the count
// main prints.
constexpr int SMALL_FILES = 120;

const char *const COMMANDS[] = {"DUVO_CMD_P2C_KEEPALIVE",    "DUVO_CMD_C2P_KEEPALIVE",
                                "DUVO_CMD_P2C_DEV_INFO",     "DUVO_CMD_C2P_DEVICE_ACTIVE",
                                "DUVO_CMD_P2C_CALL_START",   "DUVO_CMD_C2P_CURRENT_VOLUME",
                                "DUVO_CMD_P2C_ZOOM_COMMAND", "DUVO_CMD_C2P_SPEAKER_MUTE"};
const char *const LEVELS[] = {"ERR", "WARN", "INFO", "DEBUG", "ANY"};

// Lines shaped like the program log: a timestamp prefix, commands with ids,
// sequence numbers, JSON bodies, addresses and pacing figures.
std::string make_log(size_t bytes, std::mt19937 &rng) {
    // Reserving past the target avoids reallocating when the last line goes beyond bytes, since a
    // line can be up to 511 bytes.
    std::string s;
    s.reserve(bytes + 512);
    // The clock starts at 8 hours in milliseconds, so the first stamps read 08:xx, and each line
    // moves it forward 0 to 39 ms.
    long ms = 8 * 3600000L;
    unsigned seq = 1;
    char line[512];
    while (s.size() < bytes) {
        ms += rng() % 40;
        const int h = static_cast<int>(ms / 3600000) % 24, m = static_cast<int>(ms / 60000) % 60,
                  sec = static_cast<int>(ms / 1000) % 60, milli = static_cast<int>(ms % 1000);
        int n = snprintf(line, sizeof line, "[09/12/2026 : %02d:%02d:%02d.%03d]%5s: ", h, m, sec,
                         milli, LEVELS[rng() % 5]);
        // Line mix from kind: 0-2 (30%) sent commands, 3-4 received commands, 5-6 JSON, 7-8 pacing
        // lines, 9 (10%) a key line.
        const unsigned kind = rng() % 10;
        const unsigned cmd = rng() % 8;
        if (kind < 3) {
            n += snprintf(line + n, sizeof line - n, "Send cmd(0x%x: %s) to phone\n", 0x10 + cmd,
                          COMMANDS[cmd]);
        } else if (kind < 5) {
            n += snprintf(line + n, sizeof line - n,
                          "recv cmd <==== cmd(0x%x: %s) seq %u, recv_len:%u\n", 0x80 + cmd,
                          COMMANDS[cmd], seq++, static_cast<unsigned>(rng() % 600));
        } else if (kind < 7) {
            n += snprintf(line + n, sizeof line - n,
                          "{\"name\":\"Desk %u\",\"vid\":%u,\"rev\":\"%u.%u.%u\",\"rate\":16000,"
                          "\"ip\":\"192.168.%u.%u\",\"conv\":\"%08x-%04x\"}\n",
                          static_cast<unsigned>(rng() % 90), 0x2FE3u,
                          static_cast<unsigned>(rng() % 9), static_cast<unsigned>(rng() % 30),
                          static_cast<unsigned>(rng() % 200), static_cast<unsigned>(rng() % 4),
                          static_cast<unsigned>(rng() % 255), static_cast<unsigned>(rng()),
                          static_cast<unsigned>(rng() & 0xFFFF));
        } else if (kind < 9) {
            n += snprintf(line + n, sizeof line - n,
                          "response pb driver, seq:%u pacing %u.%03u ms queue %u late %u\n", seq++,
                          static_cast<unsigned>(rng() % 3), static_cast<unsigned>(rng() % 1000),
                          static_cast<unsigned>(rng() % 8), static_cast<unsigned>(rng() % 3));
        } else {
            // Key lines end in 40 characters drawn at random from a 64-character alphabet, text
            // that compresses poorly, unlike the rest of the log.
            n += snprintf(line + n, sizeof line - n,
                          "srtp key line 1 AES_CM_128_HMAC_SHA1_80 inline:");
            static const char b64[] =
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
            // Writes straight into line after the snprintf prefix; 40 characters and a newline fit
            // well within the 512-byte buffer.
            for (int i = 0; i < 40; ++i) line[n++] = b64[rng() % 64];
            line[n++] = '\n';
        }
        s.append(line, static_cast<size_t>(n));
    }
    return s;
}

// 16 kHz speech-like PCM: a few drifting tones with noise.
std::string make_pcm(size_t bytes, std::mt19937 &rng) {
    // Little-endian 16-bit samples; an odd byte count leaves the last byte zero because the loop
    // needs two bytes per sample.
    std::string s(bytes, '\0');
    std::normal_distribution<double> noise(0.0, 300.0);
    double f = 180.0, phase = 0.0;
    for (size_t i = 0; i + 1 < bytes; i += 2) {
        // The pitch changes every 3200 bytes, 1600 samples or 100 ms at 16 kHz, to a value from
        // 120 to 419 Hz.
        if (i % 3200 == 0) f = 120.0 + (rng() % 300);
        phase += 2 * M_PI * f / 16000.0;
        const double v = 6000 * std::sin(phase) + 2000 * std::sin(3.1 * phase) + noise(rng);
        // Clamped before the cast so a noise peak saturates instead of wrapping around int16_t.
        const int16_t x = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
        s[i] = static_cast<char>(x & 0xFF);
        s[i + 1] = static_cast<char>((x >> 8) & 0xFF);
    }
    return s;
}

// Creates missing folders, and ends the program on any open or write failure, so a benchmark never
// runs on a partial folder.
void write_file(const fs::path &p, const std::string &data) {
    fs::create_directories(p.parent_path());
    FILE *f = fopen(p.c_str(), "wb");
    if (!f || fwrite(data.data(), 1, data.size(), f) != data.size()) {
        fprintf(stderr, "cannot write %s\n", p.c_str());
        exit(1);
    }
    fclose(f);
}

uint64_t make_folder(const fs::path &root) {
    // A fixed seed gives the same folder content every run, so sizes and times can be compared
    // across runs.
    std::mt19937 rng(20261209);
    uint64_t total = 0;
    auto put = [&](const fs::path &p, const std::string &d) {
        write_file(p, d);
        // total counts the bytes written, the input size behind the MB/s figures.
        total += d.size();
    };
    put(root / "Quellin.log", make_log(LOG_BYTES, rng));
    put(root / "Quellin.log001122334455.log", make_log(2u << 20, rng));
    put(root / "Quellin.ini", "[common]\nLang=1\nAutoIP=1\nSignalPort=10026\nMediaPort=10028\n");
    put(root / "capture" / "playback_20261209_080503.pcm", make_pcm(PCM_BYTES, rng));
    put(root / "capture" / "record_20261209_080503.pcm", make_pcm(PCM_BYTES, rng));
    for (int i = 0; i < SMALL_FILES; ++i) {
        char name[64];
        snprintf(name, sizeof name, "crash_%04d.txt", i);
        // Crash reports are small logs of 1500 to 7499 bytes, built from the same generator as the
        // main log.
        put(root / "reports" / name, make_log(1500 + rng() % 6000, rng));
    }
    return total;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Info-ZIP run in the folder, as a user would: zip -8 -r -q out.zip .
double run_info_zip(const fs::path &root, const fs::path &out) {
    // The old archive is removed first, so zip writes a new one instead of updating the one from
    // the previous run.
    fs::remove(out);
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        // The child changes into the folder, so paths in the archive are relative to it; out must
        // then be absolute, and it is, since it is built from the /tmp work folder.
        if (chdir(root.c_str()) != 0) _exit(127);
        execlp("zip", "zip", "-8", "-r", "-q", out.c_str(), ".", static_cast<char *>(nullptr));
        // Reached when execlp fails, such as when zip is not installed; the parent then sees exit
        // code 127 and reports the failure.
        _exit(127);
    }
    int status = 0;
    // The time covers fork, exec and the whole archive run, since it starts before fork and stops
    // after waitpid.
    waitpid(pid, &status, 0);
    const double t = seconds_since(t0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "zip -8 -r failed (is the zip package installed?)\n");
        exit(1);
    }
    return t;
}

double run_ours(const fs::path &root, const fs::path &out) {
    fs::remove(out);
    const auto t0 = std::chrono::steady_clock::now();
    // Times the in-process writer on the same folder and output location as the zip run.
    if (ZipFolder(out.string(), root.string()) != 0) {
        fprintf(stderr, "ZipFolder failed\n");
        exit(1);
    }
    return seconds_since(t0);
}

}  // namespace

int main(int argc, char **argv) {
    bool keep = false;
    int runs = 3;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--keep") == 0)
            keep = true;
        else if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max(1, atoi(argv[++i]));
    }
    char tmpl[] = "/tmp/bench-zip-XXXXXX";
    // mkdtemp replaces the XXXXXX in tmpl, so work names the folder it actually made.
    if (!mkdtemp(tmpl)) return 1;
    const fs::path work = tmpl;
    const fs::path root = work / "Ostrelle";
    const uint64_t input = make_folder(root);
    const fs::path ours_zip = work / "ours.zip", theirs_zip = work / "theirs.zip";

    // Warm the page cache, then alternate the two so neither gets a better machine.
    run_ours(root, ours_zip);
    // The two untimed runs above fill the page cache for both writers before any timing.
    run_info_zip(root, theirs_zip);
    double best_ours = 1e9, best_theirs = 1e9;
    // Each round times ours and then zip in turn, keeping each writer's fastest time.
    for (int r = 0; r < runs; ++r) {
        best_ours = std::min(best_ours, run_ours(root, ours_zip));
        best_theirs = std::min(best_theirs, run_info_zip(root, theirs_zip));
    }
    // Megabytes here are decimal: 10^6 bytes.
    const double mb = input / 1e6;
    const uint64_t ours_size = fs::file_size(ours_zip), theirs_size = fs::file_size(theirs_zip);
    printf("input: %.1f MB in %d files (best of %d runs each)\n", mb, SMALL_FILES + 5, runs);
    printf("%-14s %10s %10s %14s\n", "writer", "seconds", "MB/s", "archive bytes");
    printf("%-14s %10.3f %10.1f %14llu\n", "ours (level 8)", best_ours, mb / best_ours,
           static_cast<unsigned long long>(ours_size));
    printf("%-14s %10.3f %10.1f %14llu\n", "zip -8 -r", best_theirs, mb / best_theirs,
           static_cast<unsigned long long>(theirs_size));
    // Above 1 means ours was faster: zip taking 2.0 s against our 1.6 s gives 1.25.
    const double speed_ratio = best_theirs / best_ours;
    // Below 1 means our archive is smaller; the printed goal allows it to be up to 2% larger.
    const double size_ratio = static_cast<double>(ours_size) / theirs_size;
    printf("ours / theirs: speed %.3f, size %.4f (goal: speed >= 1, size <= 1.02)\n", speed_ratio,
           size_ratio);
    // With --keep the folder and both archives stay for inspection; otherwise the whole work
    // folder is deleted.
    if (keep)
        printf("kept %s\n", work.c_str());
    else
        fs::remove_all(work);
    return 0;
}
