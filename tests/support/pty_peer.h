// Test support for every layer's tests, the platform's too, so it holds no
// project code: a real pseudo-terminal standing in for the modem's serial
// port, console capture, the environment, scratch files.
//
// The program under test opens the slave side by path (COMn=/dev/pts/N), just
// as it would open /dev/ttyS2; the test plays the modem on the master side
// (scripted_modem.h, from the modem layer up).
#pragma once

#include <termios.h>
#include <chrono>
#include <functional>
#include <iosfwd>
#include <sstream>
#include <string>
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
// Polls pred every millisecond until it holds or `limit` passes.
bool eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace testsupport
