// The host's side of modemsim for its tests: the real program runs as a child process and the
// test plays the host on its pseudo-terminal. Every wait is bounded; a hang fails the test instead
// of blocking it.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "modem/framing.h"
#include "version.h"

namespace modemsim_test {

using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

constexpr char kDle = static_cast<char>(framing::DLE);

inline double since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

inline int ms_left(Clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

inline Clock::time_point after(double seconds) {
    return Clock::now() + std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string printable(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

// Doubles every DLE, as a voice stream carries a data byte 0x10.
inline std::string dle_double(std::string_view data) {
    std::string out(2 * data.size(), '\0');
    out.resize(framing::double_dle(data.data(), data.size(), out.data()));
    return out;
}

// Voice-like data with plenty of 0x10 bytes in it.
inline std::string sample_data(size_t n) {
    std::string d(n, '\0');
    uint32_t x = 7;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        d[i] = (i % 97 == 3) ? kDle : static_cast<char>(x >> 23);
    }
    return d;
}

// Runs modemsim to completion with stdout captured (for the command-line checks).
struct RunResult {
    int status = -1;
    std::string out;
};
inline RunResult run_to_end(const std::vector<std::string>& args, double timeout = 10) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], 1);
        int dev_null = open("/dev/null", O_WRONLY);
        dup2(dev_null, 2);
        std::vector<char*> argv;
        std::string path = MODEMSIM_PATH;
        argv.push_back(path.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    close(pipe_fds[1]);
    RunResult r;
    auto deadline = after(timeout);
    char buf[4096];
    for (;;) {
        pollfd p{pipe_fds[0], POLLIN, 0};
        if (poll(&p, 1, ms_left(deadline)) <= 0) break;
        ssize_t n = read(pipe_fds[0], buf, sizeof buf);
        if (n <= 0) break;
        r.out.append(buf, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
    int st = 0;
    while (waitpid(pid, &st, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            return r;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// A running modemsim with the host's side of its pty open, raw, 38,400 bit/s, RTS/CTS.
class Sim {
public:
    explicit Sim(const std::vector<std::string>& extra) {
        char tmpl[] = "/tmp/modemsim_test.XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir_ = tmpl;
        std::vector<std::string> args = {MODEMSIM_PATH, "--log", dir_, "--timeout", "120"};
        args.insert(args.end(), extra.begin(), extra.end());
        int pipe_fds[2];
        if (pipe2(pipe_fds, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(pipe_fds[1], 1);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(pipe_fds[1]);
        std::string line;
        auto deadline = after(5);
        while (line.find('\n') == std::string::npos) {
            pollfd p{pipe_fds[0], POLLIN, 0};
            char c[256];
            if (poll(&p, 1, ms_left(deadline)) <= 0) break;
            ssize_t n = read(pipe_fds[0], c, sizeof c);
            if (n <= 0) break;
            line.append(c, static_cast<size_t>(n));
        }
        close(pipe_fds[0]);
        first_line_ = line.substr(0, line.find('\n'));
        if (first_line_.rfind("pty: ", 0) != 0) return;
        pty_ = first_line_.substr(5);
        open_port();
    }

    // The host goes and the next one comes: the port closed and opened again, raw, 38,400 bit/s,
    // RTS/CTS, with whatever the last host left unread thrown away.
    bool reopen() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        open_port();
        if (fd_ >= 0) tcflush(fd_, TCIFLUSH);
        return fd_ >= 0;
    }

    ~Sim() {
        if (fd_ >= 0) close(fd_);
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGTERM);
            if (wait_exit(3) < 0 && !reaped_) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    bool ok() const { return fd_ >= 0; }
    // Sets the host's port rate (both ways), as a V.253 host does for 115,200 bit/s.
    bool set_baud(speed_t rate) {
        termios t{};
        return tcgetattr(fd_, &t) == 0 && cfsetispeed(&t, rate) == 0 &&
               cfsetospeed(&t, rate) == 0 && tcsetattr(fd_, TCSANOW, &t) == 0;
    }
    int fd() const { return fd_; }
    pid_t pid() const { return pid_; }
    const std::string& pty() const { return pty_; }
    const std::string& first_line() const { return first_line_; }
    std::string log(const std::string& name) const { return read_file(dir_ + "/" + name); }

    bool send(std::string_view s, double timeout = 5) {
        auto deadline = after(timeout);
        size_t done = 0;
        while (done < s.size()) {
            ssize_t n = write(fd_, s.data() + done, s.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
            pollfd p{fd_, POLLOUT, 0};
            if (poll(&p, 1, ms_left(deadline)) <= 0) return false;
        }
        return true;
    }

    // Reads until n bytes have come (or the timeout); returns what came.
    std::string read_exact(size_t n, double timeout = 5) {
        std::string got;
        auto deadline = after(timeout);
        while (got.size() < n) {
            char buf[4096];
            ssize_t r = read(fd_, buf, std::min(sizeof buf, n - got.size()));
            if (r > 0) {
                got.append(buf, static_cast<size_t>(r));
                continue;
            }
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) break;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, ms_left(deadline)) <= 0) break;
        }
        return got;
    }

    // Reads until `want` has appeared (or the timeout); returns everything read.
    std::string read_until(std::string_view want, double timeout = 5) {
        std::string got;
        auto deadline = after(timeout);
        while (got.find(want) == std::string::npos) {
            std::string more = read_exact(1, ms_left(deadline) / 1000.0);
            if (more.empty()) break;
            got += more;
        }
        return got;
    }

    // Reads until nothing has come for `quiet` seconds (at most `limit` seconds in all).
    std::string read_quiet(double quiet, double limit = 10) {
        std::string got;
        auto deadline = after(limit);
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            int wait = std::min(ms_left(deadline), static_cast<int>(quiet * 1000));
            if (poll(&p, 1, wait) <= 0 || !(p.revents & POLLIN)) break;
            char buf[4096];
            ssize_t r = read(fd_, buf, sizeof buf);
            if (r <= 0) break;
            got.append(buf, static_cast<size_t>(r));
        }
        return got;
    }

    // One command line; returns exactly as many bytes as `expect` has, so framing errors show.
    std::string command(std::string_view line, std::string_view expect) {
        if (!send(std::string(line) + "\r")) return "<write failed>";
        return read_exact(expect.size());
    }

    // True once the modem has gone away: the host's read reports the hangup.
    bool wait_hangup(double timeout) {
        auto deadline = after(timeout);
        for (;;) {
            char buf[256];
            ssize_t r = read(fd_, buf, sizeof buf);
            if (r == 0 || (r < 0 && errno == EIO)) return true;
            if (r < 0 && errno != EAGAIN && errno != EINTR) return true;
            if (r > 0) continue;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, ms_left(deadline)) <= 0) return false;
        }
    }

    // Exit status, or -1 if it is still running at the timeout.
    int wait_exit(double timeout) {
        if (reaped_) return status_;
        auto deadline = after(timeout);
        for (;;) {
            int st = 0;
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return status_;
            }
            if (Clock::now() > deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Waits until events.log has a line containing `what`.
    bool wait_event(std::string_view what, double timeout = 5) {
        auto deadline = after(timeout);
        while (log("events.log").find(what) == std::string::npos) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Command lines, each with the result it must get (echo on, verbose): "OK", "VCON" ...
    using Answered = std::vector<std::pair<std::string, std::string>>;
    ::testing::AssertionResult answers(const Answered& steps) {
        for (const auto& [line, result] : steps) {
            std::string expect = line + "\r\r\n" + result + "\r\n";
            std::string got = command(line, expect);
            if (got != expect)
                return ::testing::AssertionFailure() << line << " answered " << printable(got);
        }
        return ::testing::AssertionSuccess();
    }

    // Voice mode, off-hook, speaker, transmit: ready for voice data.
    ::testing::AssertionResult start_playback() {
        return answers(
            {{"AT#CLS=8", "OK"}, {"ATA", "VCON"}, {"AT#VLS=2", "VCON"}, {"AT#VTX", "CONNECT"}});
    }

    ::testing::AssertionResult start_recording() {
        return answers(
            {{"AT#CLS=8", "OK"}, {"ATA", "VCON"}, {"AT#VLS=3", "VCON"}, {"AT#VRX", "CONNECT"}});
    }

private:
    void open_port() {
        fd_ = open(pty_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd_ < 0) return;
        termios t{};
        tcgetattr(fd_, &t);
        cfmakeraw(&t);
        cfsetispeed(&t, B38400);
        cfsetospeed(&t, B38400);
        t.c_cflag |= CRTSCTS | CLOCAL | CREAD;
        tcsetattr(fd_, TCSANOW, &t);
    }

    std::string dir_;
    std::string pty_;
    std::string first_line_;
    pid_t pid_ = -1;
    int fd_ = -1;
    bool reaped_ = false;
    int status_ = -1;
};

// A line sent and the exact bytes expected back (its echo, information, result).
struct Exchange {
    const char* send;
    std::string expect;
};

// Each exchange in turn on `sim`, and nothing more after the last.
inline void expect_exchanges(Sim& sim, const std::vector<Exchange>& steps) {
    for (const auto& step : steps)
        EXPECT_EQ(printable(sim.command(step.send, step.expect)), printable(step.expect))
            << step.send;
    EXPECT_EQ(printable(sim.read_quiet(0.1)), "") << "bytes after the last answer";
}

}  // namespace modemsim_test
