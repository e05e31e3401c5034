// Test support from the modem layer up: a scripted voice modem on the master
// side of a pseudo-terminal, and voice data as a modem sends it.
//
// ScriptedModem answers each CR-terminated command line and records every
// byte that crossed the line, so a test can check exactly what was sent and
// when.
#pragma once

#include "modem/framing.h"
#include "tests/support/pty_peer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// n bytes or a little more of voice data as a modem sends it: any byte
// values, every 0x10 doubled. The same variant gives the same data.
std::string voice_data(size_t n, uint32_t variant);

// One piece of what the modem says: bytes sent `delay` after the previous
// piece (or after the command that caused it), then an optional action run on
// the peer's thread (press a key, hang up).
struct Chunk {
    std::string bytes;
    std::chrono::milliseconds delay{0};
    std::function<void()> action = nullptr;
};
using Reply = std::vector<Chunk>;

Reply says(const std::string& bytes, int delay_ms = 0);

// A scripted voice modem on the master side of a Pty.
//
// In command mode it splits what it receives into lines at CR (an LF after
// the CR is not part of the next line) and answers each non-empty line: with
// the reply registered for that exact line, or "\r\nOK\r\n" (see on_other).
// "AT#VTX" (voice transmission) is answered "\r\nCONNECT\r\n" and switches to
// data mode: the bytes up to DLE ETX are kept as one played block (a DLE DLE
// pair is kept as both bytes, as it crossed the line) and answered with the
// end-of-data reply, "\r\nVCON\r\n" unless set; "AT+VTX" (the V.253 command)
// does the same when its reply holds CONNECT. Replies are scheduled, never waited out in line, so the peer
// keeps reading while a slow answer is pending.
//
// In command mode DLE and a code registered with on_escape (the V.253 end of
// reception, DLE !) are not part of a line: they cancel what the modem was
// still to say (the rest of a voice stream) and schedule the reply.
class ScriptedModem {
public:
    explicit ScriptedModem(Pty& pty);
    ~ScriptedModem();  // stops the thread
    ScriptedModem(const ScriptedModem&) = delete;
    ScriptedModem& operator=(const ScriptedModem&) = delete;

    // Configure before start().
    void on(const std::string& line, Reply reply);
    void on_other(Reply reply);  // lines with no reply of their own
    void on_end_of_data(Reply reply);
    void on_escape(char code, Reply reply);
    void start();
    void stop();

    // Sends bytes on the line from the peer's thread, after delay.
    void send_later(Reply reply);
    // A reply chunk action: close the master (the modem goes away).
    std::function<void()> hang_up();

    // What crossed the line so far (copies, safe while running).
    std::vector<std::string> lines() const;
    std::vector<std::string> played() const;
    std::string received() const;
    // Bytes (other than CR and LF between commands) that arrived while the
    // answer to the line before them was still pending: a sender that does
    // not wait for answers.
    std::string early_bytes() const;
    // The codes of the escapes taken (on_escape), in order.
    std::string escapes() const;
    bool wait_for_lines(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

private:
    void run();
    void take(const char* data, size_t n);
    void schedule(const Reply& reply);
    void complete_line();

    struct Pending {
        std::chrono::steady_clock::time_point when;
        std::string bytes;
        std::function<void()> action;
    };

    Pty& pty_;
    std::map<std::string, Reply> replies_;
    std::map<char, Reply> escape_replies_;
    std::string escapes_;
    bool after_dle_ = false;  // command mode: a DLE came, its code is next
    Reply end_of_data_;
    Reply other_;
    std::thread thread_;
    int wake_[2] = {-1, -1};
    std::atomic<bool> running_{false};

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Pending> pending_;  // in time order
    std::vector<std::string> lines_;
    std::vector<std::string> played_;
    std::string received_;
    std::string current_;  // the line or data block being gathered
    std::string early_;
    bool in_data_ = false;
    bool after_cr_ = false;
    framing::Undoubler data_;  // the voice data being played
    bool hung_up_ = false;
    std::chrono::steady_clock::time_point answer_due_{};  // the last command's answer
};

}  // namespace testsupport
