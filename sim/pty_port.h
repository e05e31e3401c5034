// The modem's side of the serial line: a pseudo-terminal whose slave the host opens as its port.
//
// The master carries the bytes; the slave is held open by the modem too, so that the pty stays up
// between the host's opens and so that tcflow() on it can stand in for CTS. Bytes to the host wait
// in a fixed queue until the master takes them; bytes from the host are read one buffer at a time
// and taken by the modem at its own pace.
//
// Flow control on a pty: stopping the slave tty (TCOOFF) makes the host's writes block or get
// EAGAIN and takes POLLOUT away, like a UART with CTS off. Unlike a UART it only stops the *next*
// write: whatever the host wrote before is already in the pty (up to ~20 KB), so the modem counts
// everything the pty holds as its own buffer (see transmit.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "byte_queue.h"
#include "clock.h"
#include "event_log.h"

namespace modemsim {

class PtyPort {
public:
    // `silent`: the modem sends nothing at all (--silent).
    PtyPort(const Clock& clock, EventLog& log, bool silent)
        : clock_(clock), log_(log), silent_(silent) {}
    // Closes the pty and removes the link, if it still points at our slave.
    ~PtyPort();
    PtyPort(const PtyPort&) = delete;
    PtyPort& operator=(const PtyPort&) = delete;

    // Creates the pty, raw at 38,400 bit/s, and the symlink `link` to its slave (replacing what
    // is there) unless `link` is empty. On failure prints a message on stderr and returns false.
    bool open(const std::string& link);
    // Gives the slave to `group` (a name or number; "" leaves it) and `mode` (< 0 leaves it), so
    // that a host running as another user (a service's) may open it. On failure prints a message
    // on stderr and returns false.
    bool give_access(const std::string& group, int mode);
    // Closes both sides: the host's next read sees the hangup.
    void close();
    bool is_open() const { return master_ >= 0; }
    int fd() const { return master_; }
    const std::string& slave_name() const { return slave_name_; }

    // Queues bytes for the host. Nothing goes out with --silent; what does not fit is dropped and
    // logged once as output-overflow (a host that stopped reading; a real modem overruns too).
    void send(const void* p, size_t n);
    void send_text(std::string_view s) { send(s.data(), s.size()); }
    // Queues without the --silent and overflow rules (the garbage fault); returns what fitted.
    size_t push_raw(const void* p, size_t n) { return out_.push(p, n); }
    size_t output_space() const { return out_.space(); }
    bool output_pending() const { return !out_.empty(); }
    // Writes what the master takes now. Returns true when anything was written.
    bool flush();
    // Real time of the last write to the master.
    double last_write_real() const { return last_write_real_; }

    // Reads one buffer from the master if its last one has been taken. Returns true when bytes
    // came.
    bool read();
    bool input_pending() const { return in_pos_ < in_len_; }
    uint8_t take_input() { return in_[in_pos_++]; }
    void drop_input() { in_pos_ = in_len_; }

    // CTS: off stops the host's writes (tcflow on the slave). Logged as cts-on / cts-off.
    void set_cts(bool on);
    bool cts_on() const { return cts_on_; }
    // True unless the host still holds its flock on the port (a host with no lock counts as
    // released at once).
    bool host_released() const;
    // Ends the exclusive use (TIOCEXCL) a host set. A real tty's ends with its last close; the
    // modem holds the slave, so that close never comes, and a host killed outright (which puts
    // nothing back) would keep every later host but root out.
    void end_exclusive();
    // Bytes the host has not read yet, as far as the slave's line discipline has them.
    size_t unread_by_host() const;
    // The host's port rate in bit/s (0 when unknown).
    int baud() const;
    // Logs the host's termios as a "port" event whenever it differs from the last one logged.
    void log_settings();

private:
    const Clock& clock_;
    EventLog& log_;
    const bool silent_;
    int master_ = -1;
    int slave_ = -1;
    std::string slave_name_;
    std::string link_;  // set once the link is made
    std::string port_seen_;
    bool cts_on_ = true;

    // 64 KB is 18 s of voice, far more than a reading host ever lets pile up.
    ByteQueue<65536> out_;
    bool overflow_logged_ = false;
    double last_write_real_ = 0;

    std::array<uint8_t, 4096> in_{};
    size_t in_pos_ = 0;
    size_t in_len_ = 0;
};

}  // namespace modemsim
