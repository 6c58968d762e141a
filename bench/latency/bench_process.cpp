/*
 * Starts the latency benchmark's child programs with their output in a file, watches those files
 * for text and ends the children by PID. bench_spawn fills a bench_child record. bench_wait and
 * bench_stop reap that child and set its pid to -1, so a record is reaped only once.
 * bench_start_paired chains the other helpers in a fixed order: spawn phone-sim, read its port
 * from its log, pick free ports, write Quellin.ini, spawn ostrelle, then wait for the pairing text
 * in ostrelle's log. A failed step returns at once and leaves any child already started running.
 */
#include "bench/latency/bench_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libgen.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/os/os_time.h"

extern char **environ;

namespace {
// Poll period for bench_wait; bench_wait_text polls five times less often, every 100 ms.
constexpr int kPollMs = 20;
constexpr int kExecFailed = 127;     // as a shell reports a command it cannot run
constexpr int kStartWaitMs = 10000;  // phone-sim listening
constexpr int kPairWaitMs = 30000;   // Ostrelle paired and signed in

// Folds a waitpid status into one number: the exit code, or 128 plus the signal number, so SIGTERM
// (15) gives 143. Any other status gives -1.
int exit_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}
}  // namespace

int bench_spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env_add,
                const std::string &out_path, bool stdin_pipe, bench_child *out) {
    int pipe_fds[2] = {-1, -1};
    // O_CLOEXEC keeps the pipe, log and /dev/null descriptors out of the executed program; only
    // the copies dup2 places on 0, 1 and 2 survive execve.
    if (stdin_pipe && pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
    // The log is truncated on each spawn, so a log read later holds only this child's output.
    int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Closes whichever of the four descriptors are open; each error path after the pipe was made
    // goes through it.
    auto close_all = [&] {
        for (int fd : {pipe_fds[0], pipe_fds[1], out_fd, null_fd})
            if (fd >= 0) close(fd);
    };
    if (out_fd < 0 || null_fd < 0) {
        close_all();
        return -1;
    }
    // Everything the child needs is made before the fork: after it, the
    // child only duplicates descriptors and executes.
    std::vector<char *> args, env;
    // execve takes non-const char pointers; the strings in argv and env_add stay alive until the
    // parent returns, and the child uses them before that.
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // The child gets the parent's whole environment, with env_add entries placed after it.
    for (char **e = environ; *e; e++) env.push_back(*e);
    for (const auto &e : env_add) env.push_back(const_cast<char *>(e.c_str()));
    env.push_back(nullptr);
    // Taken before the fork so the child can tell whether its parent already died before the death
    // signal was armed.
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        close_all();
        return -1;
    }
    if (pid == 0) {
        // A benchmark that dies (or is killed by a test's time-out) takes its
        // programs with it: they end in order on SIGTERM.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent exited between fork and prctl, the death signal would never come, so the
        // child quits with kExecFailed instead of running unowned.
        if (getppid() != parent) _exit(kExecFailed);
        // Standard input is the pipe's read end when asked for, otherwise /dev/null, so a child
        // never reads the benchmark's terminal.
        dup2(stdin_pipe ? pipe_fds[0] : null_fd, STDIN_FILENO);
        dup2(out_fd, STDOUT_FILENO);
        dup2(out_fd, STDERR_FILENO);
        execve(args[0], args.data(), env.data());
        // Reached only when execve fails; the parent then sees exit code 127 through bench_wait.
        _exit(kExecFailed);
    }
    // The parent keeps only the pipe's write end; setting the slot to -1 stops close_all from
    // closing it, while the read end and both files are closed here.
    int keep = pipe_fds[1];
    pipe_fds[1] = -1;
    close_all();
    out->pid = pid;
    // The caller now owns stdin_fd; bench_wait closes it once the child is reaped.
    out->stdin_fd = stdin_pipe ? keep : -1;
    return 0;
}

int bench_wait(bench_child *c, int timeout_ms) {
    // A record already reaped or never started has pid -1, which gives -1 with no waitpid call.
    if (c->pid <= 0) return -1;
    // Deadline on the monotonic clock; a timeout_ms of 0 still checks the child once before giving
    // up.
    const uint64_t end = os_mono_ms() + static_cast<uint64_t>(timeout_ms);
    for (;;) {
        int status = 0;
        // WNOHANG returns 0 while the child runs, so the loop polls every kPollMs until the child
        // exits or the deadline passes.
        pid_t r = waitpid(c->pid, &status, WNOHANG);
        if (r == c->pid) {
            // Marking the record reaped and closing its pipe stops a later wait or stop from
            // acting on a PID the system may have reused.
            c->pid = -1;
            if (c->stdin_fd >= 0) close(c->stdin_fd);
            c->stdin_fd = -1;
            return exit_code(status);
        }
        // A waitpid error (for example a PID that is not this process's child) ends the wait at
        // once rather than spinning until the deadline.
        if (r < 0 || os_mono_ms() >= end) return -1;
        os_sleep_ms(kPollMs);
    }
}

int bench_stop(bench_child *c, int sig, int timeout_ms) {
    if (c->pid <= 0) return -1;
    kill(c->pid, sig);
    // If the child exits within timeout_ms, its code is returned and no SIGKILL is sent, so the
    // worst case waits twice timeout_ms.
    int rc = bench_wait(c, timeout_ms);
    if (rc >= 0) return rc;
    kill(c->pid, SIGKILL);
    return bench_wait(c, timeout_ms);
}

bool bench_wait_text(const std::string &path, const std::string &text, int timeout_ms,
                     std::string *content) {
    const uint64_t end = os_mono_ms() + static_cast<uint64_t>(timeout_ms);
    for (;;) {
        // The file is reopened and read whole on each poll; a file that does not exist yet reads
        // as empty and is retried.
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string s = ss.str();
        if (s.find(text) != std::string::npos) {
            if (content) *content = s;
            return true;
        }
        if (os_mono_ms() >= end) {
            // On time-out the caller still gets what the file held, for its error message.
            if (content) *content = s;
            return false;
        }
        os_sleep_ms(kPollMs * 5);
    }
}

int bench_free_port(bool udp) {
    // Binding to port 0 on the loopback lets the kernel choose; getsockname then reports the port
    // it chose.
    int fd = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    // The socket is closed before returning, so the port is free again and another process may
    // take it before the caller uses it.
    close(fd);
    return port;
}

std::string bench_own_folder() {
    char path[PATH_MAX];
    // readlink does not add a terminator; reading at most size - 1 bytes leaves room for the one
    // written below.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "build/bin";
    path[n] = '\0';
    // dirname works inside path; the result is copied into the returned std::string before path
    // goes out of scope.
    return dirname(path);
}

std::string bench_last_lines(const std::string &path, size_t count) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    std::string l;
    while (std::getline(in, l)) lines.push_back(l);
    std::string out;
    for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); i++)
        out += "    " + lines[i] + "\n";
    return out;
}

bool bench_start_paired(const std::string &bin, const std::string &work,
                        const std::vector<std::string> &phone_args, bench_child *phone,
                        bench_child *ostrelle, int *usbip_port, std::string *error) {
    // Port 0 makes phone-sim pick its own port, which it reports in its log.
    std::vector<std::string> phone_argv = {bin + "/phone-sim", "--port", "0", "--tls"};
    phone_argv.insert(phone_argv.end(), phone_args.begin(), phone_args.end());
    if (bench_spawn(phone_argv, {}, work + "/phone.log", true, phone) != 0) {
        *error = "cannot start phone-sim";
        return false;
    }
    std::string log;
    const std::string listening = "listening on 127.0.0.1:";
    // Blocks until phone-sim logs its listening address, so the port can be read and ostrelle is
    // not started before the phone accepts connections.
    if (!bench_wait_text(work + "/phone.log", listening, kStartWaitMs, &log)) {
        *error = "phone-sim did not start";
        return false;
    }
    int phone_port = atoi(log.c_str() + log.find(listening) + listening.size());
    *usbip_port = bench_free_port(false);
    if (phone_port <= 0 || *usbip_port <= 0) {
        *error = "no ports for the programs";
        return false;
    }
    // Quellin.ini goes under work/Mirelta/Ostrelle, below the folder passed to ostrelle as
    // APPDATA.
    const std::string data = work + "/Mirelta/Ostrelle";
    std::error_code ec;
    if (!std::filesystem::create_directories(data, ec)) {
        *error = "cannot make " + data;
        return false;
    }
    std::ofstream ini(data + "/Quellin.ini");
    // The phone's port and the USBIP port are TCP; the syslog and media ports are taken from free
    // UDP ports.
    ini << "[common]\nAutoIP=0\nPhoneIP=127.0.0.1\nTransType=1\nPhonePort=" << phone_port
        << "\nUsbipPort=" << *usbip_port << "\nSyslogPort=" << bench_free_port(true)
        << "\nMediaPort=" << bench_free_port(true) << "\n";
    ini.close();
    // Checking the stream after close also catches a write failure that only showed up when the
    // buffer was flushed.
    if (!ini) {
        *error = "cannot write Quellin.ini";
        return false;
    }
    if (bench_spawn({bin + "/ostrelle", "--headless"}, {"APPDATA=" + work}, work + "/ostrelle.log",
                    false, ostrelle) != 0) {
        *error = "cannot start ostrelle";
        return false;
    }
    // The wait runs up to kPairWaitMs; on failure the last ten lines of ostrelle.log go into the
    // error to show where pairing stopped.
    if (!bench_wait_text(work + "/ostrelle.log", "STATUS_PAIREDSIGNIN", kPairWaitMs)) {
        *error = "ostrelle did not pair with phone-sim:\n" +
                 bench_last_lines(work + "/ostrelle.log", 10);
        return false;
    }
    return true;
}
