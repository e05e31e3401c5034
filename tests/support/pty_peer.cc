#include "tests/support/pty_peer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

namespace testsupport {

using namespace std::chrono;
using Clock = steady_clock;

namespace {

int remaining_ms(Clock::time_point deadline) {
    auto left = duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : int(left);
}

}  // namespace

// ---------------------------------------------------------------- Pty

Pty::Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) < 0 || unlockpt(master_) < 0) {
        ADD_FAILURE() << "cannot make a pseudo-terminal: " << std::strerror(errno);
        return;
    }
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) {
        ADD_FAILURE() << "ptsname: " << std::strerror(errno);
        return;
    }
    path_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (slave_ < 0) {
        ADD_FAILURE() << "cannot open " << name << ": " << std::strerror(errno);
        return;
    }
    // Non-blocking master: the peer must never hang in write(2) when the side
    // under test stops reading.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    termios t = slave_settings();
    cfmakeraw(&t);
    set_slave_settings(t);
}

Pty::~Pty() {
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
}

termios Pty::slave_settings() const {
    termios t{};
    if (tcgetattr(slave_, &t) < 0)
        ADD_FAILURE() << "tcgetattr on the slave: " << std::strerror(errno);
    return t;
}

void Pty::set_slave_settings(const termios& t) {
    if (tcsetattr(slave_, TCSANOW, &t) < 0)
        ADD_FAILURE() << "tcsetattr on the slave: " << std::strerror(errno);
}

void Pty::close_master() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
}

void Pty::write(const std::string& data) {
    size_t done = 0;
    auto deadline = Clock::now() + seconds(10);
    while (done < data.size()) {
        ssize_t n = ::write(master_, data.data() + done, data.size() - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            ADD_FAILURE() << "write to the master: " << std::strerror(errno);
            return;
        }
        if (Clock::now() > deadline) {
            ADD_FAILURE() << "the side under test took only " << done << " of " << data.size()
                          << " bytes";
            return;
        }
        pollfd p{master_, POLLOUT, 0};
        poll(&p, 1, 10);
    }
}

std::string Pty::read_until_quiet(milliseconds quiet, milliseconds limit) {
    std::string got;
    auto deadline = Clock::now() + limit;
    for (;;) {
        pollfd p{master_, POLLIN, 0};
        int wait = std::min<int>(int(quiet.count()), remaining_ms(deadline));
        if (poll(&p, 1, wait) <= 0 || !(p.revents & POLLIN)) break;
        char buf[4096];
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, size_t(n));
        if (Clock::now() > deadline) break;
    }
    return got;
}

std::string Pty::read_exactly(size_t n, milliseconds limit) {
    std::string got;
    auto deadline = Clock::now() + limit;
    while (got.size() < n && Clock::now() < deadline) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, remaining_ms(deadline)) <= 0 || !(p.revents & POLLIN)) break;
        char buf[4096];
        ssize_t r = ::read(master_, buf, std::min(sizeof buf, n - got.size()));
        if (r <= 0) break;
        got.append(buf, size_t(r));
    }
    return got;
}

// ---------------------------------------------------------------- small helpers

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
        had_ = true;
        old_ = old;
    }
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (had_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

CaptureCout::CaptureCout() : old_(std::cout.rdbuf(buf_.rdbuf())) {}
CaptureCout::~CaptureCout() { std::cout.rdbuf(old_); }
std::vector<std::string> CaptureCout::lines() const { return split_lines(text()); }

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/answer-test-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), std::streamsize(data.size()));
    if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

std::string hex(const std::string& bytes) {
    std::string out;
    char b[4];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "%02x ", c);
        out += b;
    }
    if (!out.empty()) out.pop_back();
    return out;
}

bool eventually(const std::function<bool()>& pred, milliseconds limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
        if (pred()) return true;
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(1));
    }
}

}  // namespace testsupport
