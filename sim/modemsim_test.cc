// Tests of modemsim: the real program runs as a child process and the test plays the host on its
// pseudo-terminal. Every wait is bounded; a hang fails the test instead of blocking it.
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
#include <vector>

#include "modem/framing.h"
#include "version.h"

namespace {

using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

constexpr char kDle = static_cast<char>(framing::DLE);

double since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

int ms_left(Clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

Clock::time_point after(double seconds) {
    return Clock::now() + std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string printable(std::string_view s) {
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
std::string dle_double(std::string_view data) {
    std::string out(2 * data.size(), '\0');
    out.resize(framing::double_dle(data.data(), data.size(), out.data()));
    return out;
}

// Voice-like data with plenty of 0x10 bytes in it.
std::string sample_data(size_t n) {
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
RunResult run_to_end(const std::vector<std::string>& args, double timeout = 10) {
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        std::vector<char*> argv;
        std::string path = MODEMSIM_PATH;
        argv.push_back(path.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    close(pipefd[1]);
    RunResult r;
    auto deadline = after(timeout);
    char buf[4096];
    for (;;) {
        pollfd p{pipefd[0], POLLIN, 0};
        if (poll(&p, 1, ms_left(deadline)) <= 0) break;
        ssize_t n = read(pipefd[0], buf, sizeof buf);
        if (n <= 0) break;
        r.out.append(buf, static_cast<size_t>(n));
    }
    close(pipefd[0]);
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
        int pipefd[2];
        if (pipe2(pipefd, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(pipefd[1], 1);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(pipefd[1]);
        std::string line;
        auto deadline = after(5);
        while (line.find('\n') == std::string::npos) {
            pollfd p{pipefd[0], POLLIN, 0};
            char c[256];
            if (poll(&p, 1, ms_left(deadline)) <= 0) break;
            ssize_t n = read(pipefd[0], c, sizeof c);
            if (n <= 0) break;
            line.append(c, static_cast<size_t>(n));
        }
        close(pipefd[0]);
        first_line_ = line.substr(0, line.find('\n'));
        if (first_line_.rfind("pty: ", 0) != 0) return;
        pty_ = first_line_.substr(5);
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

    // Voice mode, off-hook, speaker, transmit: ready for voice data.
    ::testing::AssertionResult start_playback() {
        for (auto [cmd, answer] : {std::pair{"AT#CLS=8", "OK"},
                                   {"ATA", "VCON"},
                                   {"AT#VLS=2", "VCON"},
                                   {"AT#VTX", "CONNECT"}}) {
            std::string expect = cmd + "\r\r\n"s + answer + "\r\n";
            std::string got = command(cmd, expect);
            if (got != expect)
                return ::testing::AssertionFailure() << cmd << " answered " << printable(got);
        }
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult start_recording() {
        for (auto [cmd, answer] : {std::pair{"AT#CLS=8", "OK"},
                                   {"ATA", "VCON"},
                                   {"AT#VLS=3", "VCON"},
                                   {"AT#VRX", "CONNECT"}}) {
            std::string expect = cmd + "\r\r\n"s + answer + "\r\n";
            std::string got = command(cmd, expect);
            if (got != expect)
                return ::testing::AssertionFailure() << cmd << " answered " << printable(got);
        }
        return ::testing::AssertionSuccess();
    }

private:
    std::string dir_;
    std::string pty_;
    std::string first_line_;
    pid_t pid_ = -1;
    int fd_ = -1;
    bool reaped_ = false;
    int status_ = -1;
};

// ---------------------------------------------------------------------------------------------

TEST(ModemsimCommandLine, HelpNamesEveryOption) {
    RunResult r = run_to_end({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* opt : {"--link",       "--log",
                            "--ring",       "--ring-after",
                            "--caller",     "--key",
                            "--event",      "--no-event",
                            "--key-after",  "--silent",
                            "--late",       "--garbage",
                            "--hangup-at",  "--stall-at",
                            "--stall-for",  "--speed",
                            "--timeout",    "ring-wait",
                            "playback",     "recording",
                            "after:",       "--version",
                            "--cid",        "private",
                            "unknown",      "block",
                            "early",        "nmbr-first",
                            "mesg",         "no-spaces",
                            "--cid-style",  "--cid-time",
                            "--no-cid",     "--ring-count",
                            "--ata-dle-h",  "--caller-hangs-up",
                            "--ring-cycle", "--first-ring-gap",
                            "busy",         "dialtone",
                            "silence",      "unnoticed"})
        EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
}

TEST(ModemsimCommandLine, VersionIsTheProjects) {
    RunResult r = run_to_end({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "modemsim " ANSWER_VERSION "\n");
}

TEST(ModemsimCommandLine, RejectsBadArgumentsBeforeMakingAPty) {
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"--ring", "4"},
        {"--ring"},
        {"--speed", "0"},
        {"--garbage", "9:odd"},
        {"--hangup-at", "soon"},
        {"--stall-at", "playback:10"},  // no --stall-for
        {"--event", "256"},
        {"--key", "55"},
        {"--timeout", "-1"},
        {"stray"},
        {"--cid", ""},
        {"--cid", "555-CALL"},
        {"--cid", "5551234,"},
        {"--cid", "123456789012345678901"},  // longer than a number can be
        {"--cid", "5551234", "--cid-style", "block,wide"},
        {"--cid-style", "block"},  // no --cid
        {"--cid", "5551234", "--cid-time", "13011200"},
        {"--cid", "5551234", "--cid-time", "0101120"},
        {"--cid", "5551234", "--no-cid"},
        {"--ring-count", "0"},
        {"--ring-cycle", "0"},
        {"--first-ring-gap", "soon"},
        {"--ata-dle-h", "x"},
        {"--caller-hangs-up", "later"},
        {"--caller-hangs-up", "busy", "--key", "5"},
        {"--no-event", "--caller-hangs-up", "unnoticed"},
    };
    for (const auto& args : cases) {
        RunResult r = run_to_end(args);
        std::string line;
        for (const auto& a : args) line += a + " ";
        EXPECT_EQ(r.status, 1) << line;
        EXPECT_EQ(r.out.find("pty:"), std::string::npos) << line;
    }
}

// Command state: echo, framing, numeric answers, errors. Each case is a fresh modem and a list of
// (line sent, exact bytes expected back).
struct Exchange {
    const char* send;
    std::string expect;
};
struct CommandCase {
    const char* name;
    std::vector<Exchange> steps;
};

TEST(ModemsimCommands, AnswersAsARockwellModem) {
    const std::vector<CommandCase> cases = {
        {"AT both cases", {{"AT", "AT\r\r\nOK\r\n"}, {"at", "at\r\r\nOK\r\n"}}},
        {"bare ATV is numeric, also for its own answer",
         {{"ATV", "ATV\r0\r"},
          {"AT", "AT\r0\r"},
          {"ATJ", "ATJ\r4\r"},
          {"ATV1", "ATV1\r\r\nOK\r\n"}}},
        {"errors",
         {{"hello", "hello\r\r\nERROR\r\n"},
          {"aT", "aT\r\r\nERROR\r\n"},
          {"AT#FOO=1", "AT#FOO=1\r\r\nERROR\r\n"},
          {"AT#VBS=9", "AT#VBS=9\r\r\nERROR\r\n"},
          {"AT-SDR=8", "AT-SDR=8\r\r\nERROR\r\n"},
          {"ATE5", "ATE5\r\r\nERROR\r\n"},
          {"AT#VTX", "AT#VTX\r\r\nERROR\r\n"},  // not in voice mode
          {"AT#VLS=2", "AT#VLS=2\r\r\nERROR\r\n"}}},
        {"the answering machine's init",
         {{"AT", "AT\r\r\nOK\r\n"},
          {"ATV1", "ATV1\r\r\nOK\r\n"},
          {"AT-SDR=7", "AT-SDR=7\r\r\nOK\r\n"},
          {"AT#CLS=8", "AT#CLS=8\r\r\nOK\r\n"},
          {"AT#VBS=4", "AT#VBS=4\r\r\nOK\r\n"},
          {"ATS30=60", "ATS30=60\r\r\nOK\r\n"},
          {"AT#BDR=16", "AT#BDR=16\r\r\nOK\r\n"},
          {"AT#VSP=20", "AT#VSP=20\r\r\nOK\r\n"},
          {"AT#VSD=1", "AT#VSD=1\r\r\nOK\r\n"},
          {"AT#VSS=2", "AT#VSS=2\r\r\nOK\r\n"},
          {"ATS30?", "ATS30?\r\r\n060\r\n\r\nOK\r\n"},
          {"AT#CLS?", "AT#CLS?\r\r\n8\r\n\r\nOK\r\n"}}},
        {"echo off",
         {{"ATE0", "ATE0\r\r\nOK\r\n"},
          {"AT", "\r\nOK\r\n"},
          {"ATE1", "\r\nOK\r\n"},
          {"AT", "AT\r\r\nOK\r\n"}}},
        {"voice answers",
         {{"ATA", "ATA\r\r\nNO CARRIER\r\n"},  // no voice mode yet
          {"AT#CLS=8", "AT#CLS=8\r\r\nOK\r\n"},
          {"ATA", "ATA\r\r\nVCON\r\n"},
          {"AT#VLS=2", "AT#VLS=2\r\r\nVCON\r\n"},
          {"AT#VLS=3", "AT#VLS=3\r\r\nVCON\r\n"},
          {"AT#VLS=6", "AT#VLS=6\r\r\nOK\r\n"},
          {"ATX", "ATX\r\r\nOK\r\n"}}},
        {"speakerphone dial; the empty line after it is nothing",
         {{"AT#CLS=8", "AT#CLS=8\r\r\nOK\r\n"},
          {"AT#VRN=0", "AT#VRN=0\r\r\nOK\r\n"},
          {"AT#VLS=6", "AT#VLS=6\r\r\nOK\r\n"},
          {"ATDT5551234\r", "ATDT5551234\r\r\nVCON\r\n\r"},
          {"AT", "AT\r\r\nOK\r\n"}}},
        {"ATH answers OK", {{"ath", "ath\r\r\nOK\r\n"}}},
        {"caller ID",
         {{"AT#CID=1", "AT#CID=1\r\r\nOK\r\n"},
          {"AT#CID?", "AT#CID?\r\r\n1\r\n\r\nOK\r\n"},
          {"AT#CID=3", "AT#CID=3\r\r\nERROR\r\n"},
          {"ATZ", "ATZ\r\r\nOK\r\n"},
          {"AT#CID?", "AT#CID?\r\r\n0\r\n\r\nOK\r\n"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sim sim({"--ring", "never"});
        ASSERT_TRUE(sim.ok()) << sim.first_line();
        for (const auto& step : c.steps)
            EXPECT_EQ(printable(sim.command(step.send, step.expect)), printable(step.expect))
                << step.send;
        EXPECT_EQ(printable(sim.read_quiet(0.1)), "") << "bytes after the last answer";
    }
}

// A Rockwell habit: DLE h between the echo of ATA and its VCON, more than once.
TEST(ModemsimCommands, HandsetEventsBetweenAtaAndVcon) {
    Sim sim({"--ring", "never", "--ata-dle-h", "3", "--late", "0.3"});
    ASSERT_TRUE(sim.ok());
    ASSERT_TRUE(sim.send("AT#CLS=8\r"));
    ASSERT_NE(sim.read_until("OK\r\n").find("OK"), std::string::npos);
    ASSERT_TRUE(sim.send("ATA\r"));
    EXPECT_EQ(printable(sim.read_exact(4)), printable("ATA\r")) << "the echo comes at once";
    EXPECT_EQ(printable(sim.read_exact(14)), printable("\x10h\x10h\x10h\r\nVCON\r\n"));
}

TEST(ModemsimCommands, LogsEachLineAsReceived) {
    Sim sim({"--ring", "never"});
    ASSERT_TRUE(sim.ok());
    sim.command("AT", "AT\r\r\nOK\r\n");
    sim.command("\r", "\r\r");  // an empty line is not logged
    sim.command("at#cls=8", "at#cls=8\r\r\nOK\r\n");
    sim.command("AT#VTS=[1000,0,7]", "AT#VTS=[1000,0,7]\r\r\nOK\r\n");
    EXPECT_EQ(sim.log("commands.log"), "AT\nat#cls=8\nAT#VTS=[1000,0,7]\n");
}

// Answers that wait: the tone's OK comes after the tone, --late delays answers but not the echo.
TEST(ModemsimCommands, ToneAndLateAnswersWaitTheirTime) {
    struct Case {
        std::vector<std::string> args;
        const char* setup;
        const char* line;
        double min_seconds;  // real time before the answer may come
    };
    const std::vector<Case> cases = {
        {{"--speed", "2"}, "AT#CLS=8", "AT#VTS=[1000,0,7]", 0.3},  // 0.7 s at double speed
        {{"--speed", "2"}, "AT#CLS=8", "AT#VTS=5,6", 1.1},         // two digits of #VBT=12
        {{"--late", "0.5"}, "AT", "ATV1", 0.45},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto args = c.args;
        args.insert(args.end(), {"--ring", "never"});
        Sim sim(args);
        ASSERT_TRUE(sim.ok());
        ASSERT_TRUE(sim.send(c.setup + "\r"s));
        ASSERT_NE(sim.read_until("OK\r\n", 5).find("OK\r\n"), std::string::npos);
        auto t = Clock::now();
        ASSERT_TRUE(sim.send(c.line + "\r"s));
        EXPECT_EQ(sim.read_exact(std::strlen(c.line) + 1), c.line + "\r"s) << "echo";
        EXPECT_EQ(sim.read_exact(6), "\r\nOK\r\n");
        EXPECT_GE(since(t), c.min_seconds);
    }
}

TEST(ModemsimCommands, SilentModemAnswersNothingButHearsEverything) {
    Sim sim({"--silent", "--ring", "2", "--ring-after", "0.1"});
    ASSERT_TRUE(sim.ok());
    ASSERT_TRUE(sim.send("AT\rAT-SDR=7\r"));
    EXPECT_EQ(printable(sim.read_quiet(0.5)), "");
    EXPECT_EQ(sim.log("commands.log"), "AT\nAT-SDR=7\n");
}

// ---------------------------------------------------------------------------------------------
// Rings

TEST(ModemsimRings, ReportTheCadenceWhenDistinctiveRingIsOn) {
    struct Case {
        const char* type;
        std::vector<std::string> setup;  // lines sent (with their answers read) before the ring
        std::string ring;
    };
    const std::vector<Case> cases = {
        {"2", {"AT-SDR=7"}, "\r\nRING2\r\n"},
        {"3", {"AT-SDR=7"}, "\r\nRING3\r\n"},
        {"1", {"AT-SDR=7"}, "\r\nRING1\r\n"},
        {"2", {"AT"}, "\r\nRING\r\n"},        // distinctive reports not enabled
        {"1", {"AT-SDR=2"}, "\r\nRING\r\n"},  // enabled for cadence 2 only
        {"0", {"AT-SDR=7"}, "\r\nRING\r\n"},
        {"2", {"AT-SDR=7", "ATV0"}, "2\r"},  // numeric
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("--ring "s + c.type + " after " + c.setup.back());
        Sim sim({"--ring", c.type, "--ring-after", "2", "--speed", "10"});
        ASSERT_TRUE(sim.ok());
        for (const auto& line : c.setup) {
            ASSERT_TRUE(sim.send(line + "\r"));
            sim.read_exact(line.size() + 1 + (line == "ATV0" ? 2 : 6));
        }
        EXPECT_EQ(printable(sim.read_exact(c.ring.size(), 5)), printable(c.ring));
        EXPECT_TRUE(sim.wait_event("ring RING"));
    }
}

TEST(ModemsimRings, RepeatEachCycleUntilAnswered) {
    Sim sim({"--ring", "2", "--ring-after", "1", "--speed", "10"});
    ASSERT_TRUE(sim.ok());
    sim.command("AT-SDR=7", "AT-SDR=7\r\r\nOK\r\n");
    sim.command("AT#CLS=8", "AT#CLS=8\r\r\nOK\r\n");
    const std::string ring = "\r\nRING2\r\n";
    ASSERT_EQ(printable(sim.read_exact(ring.size())), printable(ring));
    auto first = Clock::now();
    ASSERT_EQ(printable(sim.read_exact(ring.size())), printable(ring));
    EXPECT_GE(since(first), 0.5) << "rings come one per 6 s cycle (0.6 s at --speed 10)";
    EXPECT_EQ(printable(sim.command("ATA", "ATA\r\r\nVCON\r\n")), printable("ATA\r\r\nVCON\r\n"));
    EXPECT_EQ(printable(sim.read_quiet(1.5)), "") << "no ring after answering";
}

// The gaps between ring reports: one cycle each, or a shorter first one as real modems leave.
TEST(ModemsimRings, GapsFollowTheCycleAndTheFirstGap) {
    struct Case {
        std::vector<std::string> args;
        double first, then;  // seconds between reports, real time at --speed 10
    };
    const std::vector<Case> cases = {
        {{}, 0.6, 0.6},
        {{"--first-ring-gap", "4"}, 0.4, 0.6},
        {{"--ring-cycle", "10"}, 1.0, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "default" : c.args[0]);
        std::vector<std::string> args = {"--ring", "0", "--ring-after", "0.5", "--speed", "10"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Sim sim(args);
        ASSERT_TRUE(sim.ok());
        sim.command("AT", "AT\r\r\nOK\r\n");
        Clock::time_point at[3];
        for (auto& t : at) {
            ASSERT_EQ(printable(sim.read_exact(8, 5)), printable("\r\nRING\r\n"));
            t = Clock::now();
        }
        double first = std::chrono::duration<double>(at[1] - at[0]).count();
        double then = std::chrono::duration<double>(at[2] - at[1]).count();
        EXPECT_GT(first, c.first - 0.03);
        EXPECT_LT(first, c.first + 0.15);
        EXPECT_GT(then, c.then - 0.03);
        EXPECT_LT(then, c.then + 0.15);
    }
}

// The caller gives up: the rings stop after --ring-count reports, and no second call comes.
TEST(ModemsimRings, StopAfterTheCountWhenTheCallerGivesUp) {
    Sim sim({"--ring", "0", "--ring-after", "0.5", "--speed", "10", "--ring-count", "2"});
    ASSERT_TRUE(sim.ok());
    sim.command("AT", "AT\r\r\nOK\r\n");
    EXPECT_EQ(printable(sim.read_exact(16, 5)), printable("\r\nRING\r\n\r\nRING\r\n"));
    EXPECT_TRUE(sim.wait_event("ring-stop rings=2"));
    EXPECT_EQ(printable(sim.read_quiet(1.5)), "") << "rang after the caller gave up";
}

// Caller ID between the first and the second ring, exactly as framed, in each of its forms.
TEST(ModemsimRings, CallerIdBetweenTheFirstAndTheSecondRing) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> setup;  // lines sent (with their OK read) before the rings
        std::string expect;              // from the start of the ringing to the second ring
    };
    const std::string ring = "\r\nRING\r\n";
    const std::vector<Case> cases = {
        {"number and name",
         {"--cid", "5551234,SMITH JOHN"},
         {"AT#CID=1"},
         ring +
             "\r\nDATE = 1203\r\n\r\nTIME = 1405\r\n\r\nNMBR = 5551234\r\n\r\nNAME = SMITH "
             "JOHN\r\n" +
             ring},
        {"private, no name",
         {"--cid", "private"},
         {"AT#CID=1"},
         ring + "\r\nDATE = 1203\r\n\r\nTIME = 1405\r\n\r\nNMBR = P\r\n" + ring},
        {"unknown",
         {"--cid", "unknown"},
         {"AT#CID=1"},
         ring + "\r\nDATE = 1203\r\n\r\nTIME = 1405\r\n\r\nNMBR = O\r\n" + ring},
        {"one block, NMBR first, MESG, no spaces",
         {"--cid", "+44207,A,B", "--cid-style", "block,nmbr-first,mesg,no-spaces"},
         {"AT#CID=1"},
         ring + "\r\nNMBR=+44207\r\nNAME=A,B\r\nDATE=1203\r\nTIME=1405\r\nMESG=0B0131\r\n" + ring},
        {"before the first ring",
         {"--cid", "5551234", "--cid-style", "early,block"},
         {"AT#CID=1"},
         "\r\nDATE = 1203\r\nTIME = 1405\r\nNMBR = 5551234\r\n" + ring + ring},
        {"numeric answers",
         {"--cid", "5551234"},
         {"AT#CID=1", "ATV0"},
         "2\rDATE = 1203\r\nTIME = "
         "1405\r\nNMBR = 5551234\r\n2\r"},
        {"caller ID not turned on", {"--cid", "5551234"}, {"AT"}, ring + ring},
        {"turned off again", {"--cid", "5551234"}, {"AT#CID=1", "AT#CID=0"}, ring + ring},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--ring",  "0",  "--ring-after", "0.5",
                                         "--speed", "10", "--cid-time",   "12031405"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Sim sim(args);
        ASSERT_TRUE(sim.ok()) << sim.first_line();
        for (const auto& line : c.setup) {
            ASSERT_TRUE(sim.send(line + "\r"));
            sim.read_exact(line.size() + 1 + (line == "ATV0" ? 2 : 6));
        }
        EXPECT_EQ(printable(sim.read_exact(c.expect.size(), 5)), printable(c.expect));
    }
}

TEST(ModemsimRings, CallerIdTakesTheLocalTimeAndAModemWithoutItRefuses) {
    {
        Sim sim({"--ring", "0", "--ring-after", "0.5", "--speed", "10", "--cid", "5551234"});
        ASSERT_TRUE(sim.ok());
        sim.command("AT#CID=1", "AT#CID=1\r\r\nOK\r\n");
        std::string got = sim.read_until("NMBR", 5);
        std::time_t t = std::time(nullptr);
        std::tm tm{};
        localtime_r(&t, &tm);
        char date[32];
        std::strftime(date, sizeof date, "\r\nDATE = %m%d\r\n", &tm);
        EXPECT_NE(got.find(date), std::string::npos) << printable(got);
    }
    {
        Sim sim({"--ring", "0", "--ring-after", "0.5", "--speed", "10", "--no-cid"});
        ASSERT_TRUE(sim.ok());
        EXPECT_EQ(printable(sim.command("AT#CID=1", "AT#CID=1\r\r\nERROR\r\n")),
                  printable("AT#CID=1\r\r\nERROR\r\n"));
        EXPECT_EQ(printable(sim.read_exact(16, 5)), printable("\r\nRING\r\n\r\nRING\r\n"));
    }
}

TEST(ModemsimRings, NeverMeansNoRing) {
    Sim sim({"--ring", "never", "--ring-after", "0.1", "--speed", "10"});
    ASSERT_TRUE(sim.ok());
    sim.command("AT", "AT\r\r\nOK\r\n");
    EXPECT_EQ(printable(sim.read_quiet(1.0)), "");
}

// ---------------------------------------------------------------------------------------------
// Voice transmit

TEST(ModemsimPlayback, TakesDoubledDataAndAnswersVconOnlyAfterPlayingIt) {
    Sim sim({"--ring", "never", "--speed", "10"});
    ASSERT_TRUE(sim.ok());
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(sim.start_playback());
        const std::string data =
            sample_data(round == 1 ? 7200 : 500);  // 2 s of voice, then a short one
        auto t = Clock::now();
        if (round == 1) {
            ASSERT_TRUE(sim.send(dle_double(data) + "\x10\x03"));
        } else {
            ASSERT_TRUE(sim.send(dle_double(data)));
            // Without DLE ETX the modem keeps waiting, however long the line has been dry.
            EXPECT_EQ(printable(sim.read_quiet(0.3)), "");
            ASSERT_TRUE(sim.send("\x10\x03"s));
        }
        EXPECT_EQ(printable(sim.read_exact(8)), printable("\r\nVCON\r\n"));
        EXPECT_GE(since(t), static_cast<double>(data.size()) / 36000.0)
            << "VCON before the data had played";
        EXPECT_EQ(sim.log("play-" + std::to_string(round) + ".raw"), data);
        EXPECT_TRUE(sim.wait_event("vcon-after-playback"));
    }
    EXPECT_EQ(printable(sim.command("ATH", "ATH\r\r\nOK\r\n")), printable("ATH\r\r\nOK\r\n"));
}

// CTS emulation: with the modem's buffer full the host's non-blocking write gets EAGAIN and
// POLLOUT stays off until the buffer has played down, then comes back.
TEST(ModemsimPlayback, FullBufferStopsTheHostsWrites) {
    Sim sim({"--ring", "never", "--speed", "1"});
    ASSERT_TRUE(sim.ok());
    ASSERT_TRUE(sim.start_playback());
    const std::string chunk(256, 'v');
    size_t accepted = 0;
    bool blocked = false;
    auto start = Clock::now();
    auto deadline = after(5);
    // 64 KB is 18 s of voice: a host must not get that far ahead of the line.
    while (accepted < 65536 && Clock::now() < deadline) {
        ssize_t n = write(sim.fd(), chunk.data(), chunk.size());
        if (n > 0) {
            accepted += static_cast<size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            blocked = true;
            break;
        }
    }
    ASSERT_TRUE(blocked) << "took " << accepted << " bytes without ever pushing back";
    std::printf("[ figures  ] host got %zu bytes (%.2f s of voice) ahead before EAGAIN\n", accepted,
                accepted / 3600.0);

    // The first EAGAIN may be the pty itself being full, if the modem had not yet been scheduled.
    // Give it time to take up that backlog: what still refuses the host after that is CTS.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    double still_buffered = static_cast<double>(accepted) - 3600.0 * since(start);
    ASSERT_GT(still_buffered, 256 + 3600 * 0.1) << "too slow a host to fill the buffer";
    EXPECT_EQ(write(sim.fd(), chunk.data(), chunk.size()), -1)
        << "wrote with the modem's buffer full";
    // CTS comes back at the low mark (256 bytes): more than 0.1 s of voice away.
    pollfd p{sim.fd(), POLLOUT, 0};
    EXPECT_EQ(poll(&p, 1, 50), 0) << "POLLOUT while the modem's buffer is full";
    p.revents = 0;
    EXPECT_EQ(poll(&p, 1, 30000), 1) << "CTS never came back";
    EXPECT_TRUE(p.revents & POLLOUT);
    EXPECT_TRUE(sim.wait_event("cts-off"));
    EXPECT_TRUE(sim.wait_event("cts-on"));

    // DLE CAN drops the rest of the buffer, so VCON follows DLE ETX without playing it all.
    ASSERT_TRUE(sim.send("\x10\x18\x10\x03"s));
    EXPECT_EQ(printable(sim.read_exact(8, 30)), printable("\r\nVCON\r\n"));
    EXPECT_EQ(sim.log("play-1.raw").size(), accepted);
}

TEST(ModemsimPlayback, StallHoldsCtsOffThenResumes) {
    Sim sim({"--ring", "never", "--speed", "2", "--stall-at", "playback:500", "--stall-for", "1"});
    ASSERT_TRUE(sim.ok());
    ASSERT_TRUE(sim.start_playback());
    const std::string data = sample_data(1200);
    const std::string wire = dle_double(data);
    ASSERT_TRUE(sim.send(std::string_view(wire).substr(0, 600)));
    ASSERT_TRUE(sim.wait_event("stall-start"));
    // 600 bytes are below the CTS mark: only the stall can refuse more.
    size_t sent = 600;
    ssize_t n = write(sim.fd(), wire.data() + sent, 1);
    if (n == 1) ++sent;
    EXPECT_EQ(n, -1) << "the host could write during the stall";
    pollfd p{sim.fd(), POLLOUT, 0};
    EXPECT_EQ(poll(&p, 1, 200), 0) << "POLLOUT during the stall";
    ASSERT_TRUE(sim.wait_event("stall-end", 5));
    ASSERT_TRUE(sim.send(std::string_view(wire).substr(sent)));
    ASSERT_TRUE(sim.send("\x10\x03"s));
    EXPECT_EQ(printable(sim.read_exact(8)), printable("\r\nVCON\r\n"));
    EXPECT_EQ(sim.log("play-1.raw"), data);
}

// A play log that cannot be created is reported, and the playback itself goes on.
TEST(ModemsimPlayback, UncreatablePlayLogIsReportedAndPlaybackGoesOn) {
    char tmpl[] = "/tmp/modemsim_logs.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    ASSERT_EQ(mkdir((dir + "/play-1.raw").c_str(), 0755), 0);  // a directory in the file's way
    {
        Sim sim({"--ring", "never", "--speed", "10", "--log", dir});
        ASSERT_TRUE(sim.ok());
        ASSERT_TRUE(sim.start_playback());
        ASSERT_TRUE(sim.send(dle_double(sample_data(500)) + "\x10\x03"));
        EXPECT_EQ(printable(sim.read_exact(8)), printable("\r\nVCON\r\n"));
        std::string events = read_file(dir + "/events.log");
        EXPECT_NE(events.find("log-failed " + dir + "/play-1.raw"), std::string::npos) << events;
        EXPECT_NE(events.find("play-end bytes=500"), std::string::npos) << events;
    }
    std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------------------------
// Voice receive

class ModemsimRecording : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/modemsim_caller.XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        caller_path_ = tmpl;
        caller_ = dle_double(sample_data(6000));  // 1.7 s
        std::ofstream(caller_path_, std::ios::binary) << caller_;
    }
    void TearDown() override { unlink(caller_path_.c_str()); }
    std::string caller_path_;
    std::string caller_;
};

TEST_F(ModemsimRecording, StreamsTheCallerThenTheKeyAndAHostByteEndsIt) {
    Sim sim({"--ring", "never", "--speed", "10", "--caller", caller_path_, "--key", "7"});
    ASSERT_TRUE(sim.ok());
    ASSERT_TRUE(sim.start_recording());
    std::string got = sim.read_exact(caller_.size() + 2);
    EXPECT_EQ(got.size(), caller_.size() + 2);
    EXPECT_TRUE(got.substr(0, caller_.size()) == caller_)
        << "the stream is not the caller file as stored";
    EXPECT_EQ(printable(got.substr(caller_.size())), printable("\x10"
                                                               "7"));
    EXPECT_EQ(printable(sim.read_quiet(0.2)), "") << "nothing after the event";
    // "ATX" ends receive mode with its first character, which then begins the command.
    ASSERT_TRUE(sim.send("ATX\r"));
    const std::string expect = "\x10\x03\r\nVCON\r\nATX\r\r\nOK\r\n";
    EXPECT_EQ(printable(sim.read_exact(expect.size())), printable(expect));
    EXPECT_EQ(printable(sim.command("ATV", "ATV\r0\r")), printable("ATV\r0\r"));
    EXPECT_TRUE(sim.wait_event("sent-event 7"));
    EXPECT_TRUE(sim.wait_event("connect-vrx"));
}

TEST_F(ModemsimRecording, EventVariants) {
    struct Case {
        std::vector<std::string> args;
        std::string tail;    // what follows the stream
        bool whole_message;  // the whole caller file goes out before the tail
    };
    const std::vector<Case> cases = {
        {{"--event", "0x80"}, "\x10\x80", true},
        {{"--event", "3"}, "\x10\x03", true},
        {{"--event", "115"}, "\x10s", true},
        {{"--no-event"}, "", true},
        {{"--key-after", "1.0"},
         "\x10"
         "5",
         false},  // 1 s of the 3,600 B/s stream, then key 5
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args = {"--ring", "never",    "--speed",
                                         "10",     "--caller", caller_path_};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Sim sim(args);
        ASSERT_TRUE(sim.ok());
        ASSERT_TRUE(sim.start_recording());
        std::string got = sim.read_quiet(0.4);
        ASSERT_GE(got.size(), c.tail.size());
        std::string stream = got.substr(0, got.size() - c.tail.size());
        EXPECT_EQ(printable(got.substr(stream.size())), printable(c.tail));
        if (c.whole_message) {
            EXPECT_TRUE(stream == caller_)
                << "stream of " << stream.size() << " bytes, file " << caller_.size();
        } else {
            EXPECT_LT(stream.size(), caller_.size());
            EXPECT_GT(stream.size(), 2000u);
            EXPECT_TRUE(caller_.compare(0, stream.size(), stream) == 0)
                << "not a prefix of the caller file";
        }
        ASSERT_TRUE(sim.send("A"));
        EXPECT_EQ(printable(sim.read_exact(11)), printable("\x10\x03\r\nVCON\r\nA"));
    }
}

// The caller hangs up after the message: the line's samples keep flowing, so S30 (2 s here) never
// fires, and the modem reports the tone as a real one repeats it, or nothing at all.
TEST_F(ModemsimRecording, CallerHangsUpAfterTheMessage) {
    struct Case {
        const char* how;
        const char* vsp;  // AT#VSP, tenths of a second
        std::string events;
        double first, period;  // seconds after the message
    };
    const std::vector<Case> cases = {
        {"busy", "20", "bb", 4, 4}, {"dialtone", "20", "ddd", 3, 3}, {"silence", "20", "q", 2, 0},
        {"silence", "0", "", 0, 0}, {"unnoticed", "20", "", 0, 0},
    };
    constexpr size_t kMessage = 6000;           // samples in the caller file
    constexpr size_t kWant = kMessage + 34200;  // and 9.5 s of the line after it
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how + " #VSP="s + c.vsp);
        Sim sim({"--ring", "never", "--speed", "10", "--caller", caller_path_, "--caller-hangs-up",
                 c.how});
        ASSERT_TRUE(sim.ok());
        sim.command("ATS30=2", "ATS30=2\r\r\nOK\r\n");
        const std::string vsp = "AT#VSP="s + c.vsp;
        sim.command(vsp, vsp + "\r\r\nOK\r\n");
        ASSERT_TRUE(sim.start_recording());
        framing::Undoubler line;
        size_t samples = 0;
        std::string codes;
        std::vector<size_t> at;  // the sample count at each event
        auto deadline = after(10);
        while (samples < kWant && Clock::now() < deadline) {
            for (char b : sim.read_exact(512, 1)) {
                framing::Undoubler::Unit u = line.put(static_cast<uint8_t>(b));
                if (u.kind == framing::Undoubler::Kind::data) ++samples;
                if (u.kind == framing::Undoubler::Kind::event) {
                    codes += static_cast<char>(u.byte);
                    at.push_back(samples);
                }
            }
        }
        ASSERT_GE(samples, kWant) << "the line's samples stopped";
        EXPECT_EQ(printable(codes), printable(c.events));
        for (size_t k = 0; k < at.size(); ++k) {
            double seconds = (static_cast<double>(at[k]) - kMessage) / 3600.0;
            EXPECT_NEAR(seconds, c.first + c.period * static_cast<double>(k), 0.25) << k;
        }
        ASSERT_TRUE(sim.send("A"));
        std::string end = sim.read_until("VCON\r\n", 5);
        ASSERT_GE(end.size(), 10u);
        EXPECT_EQ(printable(end.substr(end.size() - 10)), printable("\x10\x03\r\nVCON\r\n"));
        EXPECT_TRUE(sim.wait_event("receive-end host-byte"));
    }
}

TEST(ModemsimRecordingDefault, GeneratesTwoSecondsWithOnlyDoubledDles) {
    Sim sim({"--ring", "never", "--speed", "10"});
    ASSERT_TRUE(sim.ok());
    ASSERT_TRUE(sim.start_recording());
    std::string got = sim.read_quiet(0.4);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(printable(got.substr(got.size() - 2)), printable("\x10"
                                                               "5"));
    size_t data = 0, doubled = 0;
    for (size_t i = 0; i + 2 < got.size(); ++i, ++data) {
        if (got[i] == kDle) {
            ASSERT_EQ(got[i + 1], kDle) << "lone DLE at " << i;
            ++doubled;
            ++i;
        }
    }
    EXPECT_EQ(data, 7200u) << "2 s at 3,600 bytes per second";
    EXPECT_GT(doubled, 0u) << "the stream should exercise DLE undoubling";
}

TEST(ModemsimRecordingDefault, S30EndsAQuietReceiveAndVoiceMode) {
    Sim sim({"--ring", "never", "--speed", "10", "--no-event"});
    ASSERT_TRUE(sim.ok());
    sim.command("ATS30=3", "ATS30=3\r\r\nOK\r\n");
    ASSERT_TRUE(sim.start_recording());
    std::string got = sim.read_until("VCON\r\n", 10);
    ASSERT_GE(got.size(), 10u);
    EXPECT_EQ(printable(got.substr(got.size() - 10)), printable("\x10\x03\r\nVCON\r\n"));
    EXPECT_TRUE(sim.wait_event("s30-hangup"));
    EXPECT_EQ(printable(sim.command("AT#VTX", "AT#VTX\r\r\nERROR\r\n")),
              printable("AT#VTX\r\r\nERROR\r\n"));
}

// ---------------------------------------------------------------------------------------------
// Faults

// Nothing the host looks for (OK, RING, "0\r", DLE ETX ...) can be made of these.
bool no_answer_chars(const std::string& g) {
    return std::none_of(g.begin(), g.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return std::isalnum(u) || u < 0x20 || u >= 0x7f;
    });
}

TEST(ModemsimFaults, GarbageAfterTheFirstAnswerMatchesNothing) {
    struct Case {
        const char* kind;
        bool (*valid)(const std::string&);
    };
    const std::vector<Case> cases = {
        {"random", [](const std::string& g) { return no_answer_chars(g); }},
        {"nul",
         [](const std::string& g) { return g.find_first_not_of('\0') == std::string::npos; }},
        {"long",
         [](const std::string& g) {
             size_t start = 0, longest = 0;
             for (size_t pos; (pos = g.find("\r\n", start)) != std::string::npos; start = pos + 2)
                 longest = std::max(longest, pos - start);
             std::string text = g;
             text.erase(std::remove_if(text.begin(), text.end(),
                                       [](char c) { return c == '\r' || c == '\n'; }),
                        text.end());
             return longest > 255 && no_answer_chars(text);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        Sim sim({"--ring", "never", "--garbage", "3000:"s + c.kind});
        ASSERT_TRUE(sim.ok());
        ASSERT_TRUE(sim.send("AT\rAT\r"));  // the second answer must come after all of the garbage
        EXPECT_EQ(printable(sim.read_exact(9)), printable("AT\r\r\nOK\r\n"));
        std::string garbage = sim.read_exact(3000);
        EXPECT_EQ(garbage.size(), 3000u);
        EXPECT_TRUE(c.valid(garbage)) << printable(garbage.substr(0, 80));
        EXPECT_EQ(printable(sim.read_exact(9)), printable("AT\r\r\nOK\r\n"));
    }
}

TEST(ModemsimFaults, HangupAtEachMoment) {
    struct Case {
        const char* when;
        const char* ring_after;  // the ring-wait moment; far off where another moment is tested
        int setup;               // 0 init only, 1 playback, 2 recording
        size_t logged;           // play-1.raw size (playback) or stream bytes received (recording)
    };
    const std::vector<Case> cases = {{"ring-wait", "0.5", 0, 0},
                                     {"after:1", "100", 0, 0},
                                     {"playback:700", "100", 1, 700},
                                     {"recording:300", "100", 2, 300}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        Sim sim(
            {"--ring", "2", "--ring-after", c.ring_after, "--speed", "10", "--hangup-at", c.when});
        ASSERT_TRUE(sim.ok());
        sim.command("AT", "AT\r\r\nOK\r\n");
        std::string received;
        if (c.setup == 1) {
            ASSERT_TRUE(sim.start_playback());
            ASSERT_TRUE(sim.send(std::string(1000, 'p')));
        } else if (c.setup == 2) {
            ASSERT_TRUE(sim.start_recording());
            received = sim.read_exact(c.logged + 100, 3);
        }
        EXPECT_TRUE(sim.wait_hangup(5)) << "the host never saw the modem go";
        EXPECT_EQ(sim.wait_exit(5), 0);
        EXPECT_NE(sim.log("events.log").find("modem-gone"), std::string::npos);
        EXPECT_EQ(sim.log("events.log").find(" ring "), std::string::npos) << "rang before going";
        if (c.setup == 1) {
            EXPECT_EQ(sim.log("play-1.raw").size(), c.logged);
        } else if (c.setup == 2) {
            EXPECT_EQ(received.size(), c.logged);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Life cycle

TEST(ModemsimLifecycle, LinkLivesAsLongAsTheModem) {
    std::string link =
        std::filesystem::temp_directory_path() / ("modemsim_link_" + std::to_string(getpid()));
    std::ofstream(link) << "in the way";  // replaced, not refused
    {
        Sim sim({"--ring", "never", "--link", link});
        ASSERT_TRUE(sim.ok());
        char target[256] = {};
        ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(target, sim.pty());
        EXPECT_EQ(printable(sim.command("ath", "ath\r\r\nOK\r\n")), printable("ath\r\r\nOK\r\n"));
        EXPECT_EQ(sim.wait_exit(5), 0);
        struct stat st {};
        EXPECT_NE(lstat(link.c_str(), &st), 0) << "link left behind";
    }
    unlink(link.c_str());
}

// After ATH the modem stays while the host still holds its lock on the port (it may still be
// reading), and goes once the host lets go.
TEST(ModemsimLifecycle, AfterAthWaitsForTheHostToLetGo) {
    Sim sim({"--ring", "never"});
    ASSERT_TRUE(sim.ok());
    ASSERT_EQ(flock(sim.fd(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(printable(sim.command("ath", "ath\r\r\nOK\r\n")), printable("ath\r\r\nOK\r\n"));
    EXPECT_EQ(sim.wait_exit(1.5), -1) << "left while the host held the port";
    flock(sim.fd(), LOCK_UN);
    EXPECT_EQ(sim.wait_exit(5), 0);
}

TEST(ModemsimLifecycle, StopsOnSignalTimeoutAndParentDeath) {
    {
        Sim sim({"--ring", "never"});
        ASSERT_TRUE(sim.ok());
        kill(sim.pid(), SIGTERM);
        EXPECT_EQ(sim.wait_exit(5), 0);
    }
    {
        Sim sim({"--ring", "never", "--timeout", "0.3"});
        ASSERT_TRUE(sim.ok());
        EXPECT_EQ(sim.wait_exit(10), 2);
        EXPECT_NE(sim.log("events.log").find("timeout"), std::string::npos);
    }
    {
        // An intermediate process starts modemsim and dies; as subreaper we inherit and reap it.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        int pipefd[2];
        ASSERT_EQ(pipe(pipefd), 0);
        pid_t middle = fork();
        if (middle == 0) {
            pid_t sim = fork();
            if (sim == 0) {
                int devnull = open("/dev/null", O_WRONLY);
                dup2(devnull, 1);
                execl(MODEMSIM_PATH, MODEMSIM_PATH, "--ring", "never", static_cast<char*>(nullptr));
                _exit(127);
            }
            (void)!write(pipefd[1], &sim, sizeof sim);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it get going
            _exit(0);
        }
        close(pipefd[1]);
        pid_t sim = -1;
        ASSERT_EQ(read(pipefd[0], &sim, sizeof sim), static_cast<ssize_t>(sizeof sim));
        close(pipefd[0]);
        waitpid(middle, nullptr, 0);
        int st = 0;
        pid_t r = 0;
        auto deadline = after(5);
        while ((r = waitpid(sim, &st, WNOHANG)) == 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (r == 0) {
            kill(sim, SIGKILL);
            waitpid(sim, nullptr, 0);
        }
        prctl(PR_SET_CHILD_SUBREAPER, 0);
        EXPECT_EQ(r, sim) << "modemsim outlived its parent";
    }
}

}  // namespace
