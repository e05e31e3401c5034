// Test support: a real pseudo-terminal standing in for the modem's serial
// port, a scripted modem on its master side, and console capture.
//
// The program under test opens the slave side by path (COMn=/dev/pts/N), just
// as it would open /dev/ttyS2. The test plays the modem on the master side:
// ScriptedModem answers each CR-terminated command line and records every byte
// that crossed the line, so a test can check exactly what was sent and when.
#pragma once

#include "modem/framing.h"

#include <termios.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iosfwd>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A pseudo-terminal pair. The slave is held open for the whole life of the
// object: without a slave the master reports a hang-up (POLLHUP, EIO) and the
// peer could not tell "not opened yet" from "gone". The held descriptor also
// lets a test read back the settings the driver gave the slave.
class Pty {
public:
    Pty();  // the slave starts raw (no echo) unless a test sets otherwise
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    int master() const { return master_; }
    int slave() const { return slave_; }  // the held descriptor
    const std::string& slave_path() const { return path_; }

    termios slave_settings() const;
    void set_slave_settings(const termios& t);

    // Closing the master hangs the line up, like a modem switched off.
    void close_master();

    // Writes all of data to the master (waiting for room), or fails the test.
    void write(const std::string& data);
    // Reads from the master whatever arrives until `quiet` passes with nothing
    // new, or `limit` in all.
    std::string read_until_quiet(std::chrono::milliseconds quiet = std::chrono::milliseconds(200),
                                 std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Reads exactly n bytes from the master, or what came within `limit`.
    std::string read_exactly(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

// Sets an environment variable for the life of the object (nullptr: unset).
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_, old_;
    bool had_ = false;
};

// Collects everything written to std::cout for the life of the object.
class CaptureCout {
public:
    CaptureCout();
    ~CaptureCout();
    CaptureCout(const CaptureCout&) = delete;
    CaptureCout& operator=(const CaptureCout&) = delete;

    std::string text() const { return buf_.str(); }
    std::vector<std::string> lines() const;

private:
    std::ostringstream buf_;
    std::streambuf* old_;
};

// A fresh directory, removed with its contents at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);
std::vector<std::string> split_lines(const std::string& text);
// Bytes shown as hex, for messages that compare binary data.
std::string hex(const std::string& bytes);
// n bytes or a little more of voice data as a modem sends it: any byte
// values, every 0x10 doubled. The same variant gives the same data.
std::string voice_data(size_t n, uint32_t variant);
// Polls pred every millisecond until it holds or `limit` passes.
bool eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// Opens COM<n> on the pty with the serial layer (initport at 38,400 bit/s) and
// closes it at the end. id() is 0 when initport failed.
class OpenPort {
public:
    OpenPort(const Pty& pty, int com_number = 3);
    ~OpenPort();
    OpenPort(const OpenPort&) = delete;
    OpenPort& operator=(const OpenPort&) = delete;
    int16_t id() const { return id_; }

private:
    ScopedEnv env_;
    int16_t id_ = 0;
};

// Everything rcvchar delivers until `quiet` passes with nothing new.
std::string drain_port(int16_t commid,
                       std::chrono::milliseconds quiet = std::chrono::milliseconds(200));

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
