#include "tests/support/scripted_modem.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

namespace testsupport {

using namespace std::chrono;
using Clock = steady_clock;

std::string voice_data(size_t n, uint32_t variant) {
    std::string out;
    while (out.size() < n) {
        variant = variant * 1103515245u + 12345u;
        char c = char(variant >> 24);
        out += c;
        if (uint8_t(c) == framing::DLE) out += c;
    }
    return out;
}

Reply says(const std::string& bytes, int delay_ms) {
    return Reply{Chunk{bytes, milliseconds(delay_ms), nullptr}};
}

ScriptedModem::ScriptedModem(Pty& pty)
    : pty_(pty), end_of_data_(says("\r\nVCON\r\n")), other_(says("\r\nOK\r\n")) {
    replies_["AT#VTX"] = says("\r\nCONNECT\r\n");
    replies_["AT+VTX"] = says("\r\nCONNECT\r\n");
}

ScriptedModem::~ScriptedModem() { stop(); }

void ScriptedModem::on(const std::string& line, Reply reply) { replies_[line] = std::move(reply); }
void ScriptedModem::on_end_of_data(Reply reply) { end_of_data_ = std::move(reply); }
void ScriptedModem::on_other(Reply reply) { other_ = std::move(reply); }
void ScriptedModem::on_escape(char code, Reply reply) { escape_replies_[code] = std::move(reply); }

void ScriptedModem::start() {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) < 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    running_ = true;
    thread_ = std::thread([this] { run(); });
}

void ScriptedModem::stop() {
    if (!thread_.joinable()) return;
    running_ = false;
    char c = 0;
    (void)!::write(wake_[1], &c, 1);
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void ScriptedModem::send_later(Reply reply) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        schedule(reply);
    }
    char c = 0;
    (void)!::write(wake_[1], &c, 1);
}

std::function<void()> ScriptedModem::hang_up() {
    return [this] {
        std::lock_guard<std::mutex> lock(mu_);
        hung_up_ = true;
        pending_.clear();
        pty_.close_master();
    };
}

std::vector<std::string> ScriptedModem::lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
}
std::vector<std::string> ScriptedModem::played() const {
    std::lock_guard<std::mutex> lock(mu_);
    return played_;
}
std::string ScriptedModem::received() const {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
}
std::string ScriptedModem::escapes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return escapes_;
}
std::string ScriptedModem::early_bytes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return early_;
}

bool ScriptedModem::wait_for_lines(size_t n, milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return lines_.size() >= n; });
}

// Called with mu_ held. Each chunk's delay counts from the one before it.
void ScriptedModem::schedule(const Reply& reply) {
    auto when = Clock::now();
    for (const Chunk& c : reply) {
        when += c.delay;
        Pending p{when, c.bytes, c.action};
        auto at =
            std::upper_bound(pending_.begin(), pending_.end(), when,
                             [](Clock::time_point t, const Pending& q) { return t < q.when; });
        pending_.insert(at, std::move(p));
    }
    if (!reply.empty() && when > answer_due_) answer_due_ = when;
}

// Called with mu_ held.
void ScriptedModem::complete_line() {
    std::string line;
    line.swap(current_);
    lines_.push_back(line);
    cv_.notify_all();
    if (line.empty()) return;  // a bare CR: nothing to answer
    auto r = replies_.find(line);
    const Reply& reply = r != replies_.end() ? r->second : other_;
    schedule(reply);
    // A V.253 modem transmits only after its CONNECT.
    bool connects = false;
    for (const Chunk& c : reply)
        connects = connects || c.bytes.find("CONNECT") != std::string::npos;
    if (line == "AT#VTX" || (line == "AT+VTX" && connects)) {
        in_data_ = true;
        data_ = framing::Undoubler();
    }
}

// Called with mu_ held.
void ScriptedModem::take(const char* data, size_t n) {
    received_.append(data, n);
    for (size_t i = 0; i < n; ++i) {
        char c = data[i];
        if (in_data_) {
            if (Clock::now() < answer_due_) early_ += c;
            framing::Undoubler::Unit u = data_.put(uint8_t(c));
            if (u.kind == framing::Undoubler::Kind::none) continue;
            if (u.kind == framing::Undoubler::Kind::event && u.byte == framing::ETX) {
                played_.push_back(current_);
                current_.clear();
                in_data_ = false;
                after_cr_ = false;
                schedule(end_of_data_);
                continue;
            }
            // Kept as it crossed the line: a pair as both bytes, another
            // event with its DLE.
            if (u.kind == framing::Undoubler::Kind::event || u.byte == framing::DLE)
                current_ += char(framing::DLE);
            current_ += char(u.byte);
            continue;
        }
        if (after_dle_) {
            after_dle_ = false;
            auto e = escape_replies_.find(c);
            if (e != escape_replies_.end()) {
                escapes_ += c;
                pending_.clear();
                answer_due_ = Clock::time_point{};
                schedule(e->second);
                continue;
            }
            current_ += char(framing::DLE);  // not an escape of ours: part of the line
        } else if (c == char(framing::DLE) && !escape_replies_.empty()) {
            after_dle_ = true;
            continue;
        }
        if (c != '\r' && c != '\n' && Clock::now() < answer_due_) early_ += c;
        if (c == '\r') {
            complete_line();
            after_cr_ = true;
            continue;
        }
        if (c == '\n' && after_cr_) {
            after_cr_ = false;
            continue;
        }
        after_cr_ = false;
        current_ += c;
    }
}

void ScriptedModem::run() {
    std::string out;  // bytes due but not yet taken by the master
    while (running_) {
        int timeout = 100;
        {
            std::lock_guard<std::mutex> lock(mu_);
            auto now = Clock::now();
            while (!pending_.empty() && pending_.front().when <= now && out.empty()) {
                Pending p = std::move(pending_.front());
                pending_.erase(pending_.begin());
                out = std::move(p.bytes);
                if (p.action) {
                    // Actions run once the bytes before them are out.
                    if (!out.empty()) {
                        pending_.insert(pending_.begin(), Pending{now, std::string(), p.action});
                        break;
                    }
                    mu_.unlock();
                    p.action();
                    mu_.lock();
                }
            }
            if (hung_up_) break;
            if (!pending_.empty() && out.empty())
                timeout = std::max(
                    0, int(duration_cast<milliseconds>(pending_.front().when - now).count()) + 1);
        }

        pollfd p[2] = {{pty_.master(), short(POLLIN | (out.empty() ? 0 : POLLOUT)), 0},
                       {wake_[0], POLLIN, 0}};
        if (out.empty() == false) timeout = 100;
        int r = poll(p, 2, timeout);
        if (r < 0 && errno != EINTR) break;
        if (p[1].revents & POLLIN) {
            char drain[64];
            while (::read(wake_[0], drain, sizeof drain) > 0) {}
        }
        if (p[0].revents & POLLIN) {
            char buf[4096];
            ssize_t n = ::read(pty_.master(), buf, sizeof buf);
            if (n > 0) {
                std::lock_guard<std::mutex> lock(mu_);
                take(buf, size_t(n));
            }
        }
        if (!out.empty() && (p[0].revents & POLLOUT)) {
            ssize_t n = ::write(pty_.master(), out.data(), out.size());
            if (n > 0) out.erase(0, size_t(n));
        }
        if ((p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) && !(p[0].revents & POLLIN)) {
            // The side under test has gone (only when the slave is not held).
            std::this_thread::sleep_for(milliseconds(5));
        }
    }
}

}  // namespace testsupport
