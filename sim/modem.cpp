#include "modem.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>

namespace modemsim {

namespace {

constexpr uint8_t kDle = 0x10;
constexpr uint8_t kEtx = 0x03;
constexpr uint8_t kCan = 0x18;

// Voice transmit buffer. A real modem holds about a kilobyte and drops CTS when it is nearly full;
// CTS comes back with enough in hand (71 ms at 3,600 B/s) for the host to answer before the line
// starves.
//
// A pty cannot stop a write half way as a UART stops on CTS: whatever the host writes while the
// slave is running lands in the pty (up to ~20 KB), and tcflow() only stops the next write. So the
// modem reads everything the pty holds at once and counts it as buffered, however far past the
// kilobyte that goes: the host's lead over the line then shows in our count (max-buffered in the
// log) instead of hiding in the kernel, and CTS stays off until all of it has played down.
constexpr size_t kCtsOffAt = 768;
constexpr size_t kCtsOnAt = 256;

constexpr double kRingCycle = 6.0;  // one report per ring cycle
// Closing the master throws away whatever the host has not read yet, so before the modem goes
// (after ATH or --hangup-at) it waits, at most kClosingMax real seconds, until the host has read
// everything. FIONREAD on the slave only sees what the kernel has already moved to the line
// discipline, which it does a little after our write; kSettle covers that step.
constexpr double kClosingMax = 1.0;
// A real modem does not vanish after ATH: the host may still be reading its answer (it waits up
// to its own idle limit) and then closes the port. The simulator waits for that close, seen as
// the host's flock on the port going away, for at most this long.
constexpr double kHostCloseMax = 15.0;
constexpr double kSettle = 0.02;
constexpr double kInf = std::numeric_limits<double>::infinity();

int64_t mono_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Garbage characters: no letters, digits, CR, LF or control bytes, so that no answer the host
// looks for ("OK", "RING", "0\r", DLE ETX ...) can form out of them.
constexpr char kGarbageChars[] = " !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";

char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Modem::Modem(const Options& opt) : opt_(opt) {
    t0_ns_ = mono_ns();
    reset_settings();
}

Modem::~Modem() {
    if (play_file_) std::fclose(play_file_);
    if (commands_log_) std::fclose(commands_log_);
    if (events_log_) std::fclose(events_log_);
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
    if (sigfd_ >= 0) close(sigfd_);
    if (link_made_) {
        // Remove the link only if it is still ours; someone may have replaced it meanwhile.
        char target[256];
        ssize_t n = readlink(opt_.link.c_str(), target, sizeof target - 1);
        if (n >= 0) {
            target[n] = '\0';
            if (slave_name_ == target) unlink(opt_.link.c_str());
        }
    }
}

double Modem::real_now() const { return static_cast<double>(mono_ns() - t0_ns_) / 1e9; }

// ---------------------------------------------------------------------------------------------
// setup

int Modem::setup() {
    // Die with the parent: a test or benchmark that crashes must not leave a modem behind.
    parent_ = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent_) return 0;

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    sigfd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    std::signal(SIGPIPE, SIG_IGN);
    if (sigfd_ < 0) {
        std::perror("modemsim: signalfd");
        return 3;
    }

    if (!opt_.log_dir.empty()) {
        if (mkdir(opt_.log_dir.c_str(), 0755) != 0 && errno != EEXIST) {
            std::perror(("modemsim: " + opt_.log_dir).c_str());
            return 3;
        }
        commands_log_ = std::fopen((opt_.log_dir + "/commands.log").c_str(), "w");
        events_log_ = std::fopen((opt_.log_dir + "/events.log").c_str(), "w");
        if (!commands_log_ || !events_log_) {
            std::perror(("modemsim: logs in " + opt_.log_dir).c_str());
            return 3;
        }
    }

    if (!opt_.caller_file.empty()) {
        std::ifstream in(opt_.caller_file, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "modemsim: cannot read %s\n", opt_.caller_file.c_str());
            return 3;
        }
        caller_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
        // 2 s of 4-bit samples; a data byte 0x10 goes out doubled, as the modem's stream would have it.
        constexpr size_t kUnits = 7200;
        caller_.reserve(kUnits + kUnits / 16);
        uint32_t x = 12345;
        for (size_t i = 0; i < kUnits; ++i) {
            x = x * 1664525u + 1013904223u;
            auto b = static_cast<uint8_t>(x >> 24);
            caller_.push_back(b);
            if (b == kDle) caller_.push_back(kDle);
        }
    }

    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        std::perror("modemsim: pty");
        return 3;
    }
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) {
        std::perror("modemsim: ptsname");
        return 3;
    }
    slave_name_ = name;
    slave_ = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave_ < 0) {
        std::perror(("modemsim: " + slave_name_).c_str());
        return 3;
    }
    // Raw from the start: a fresh pty echoes and maps CR to LF, which would garble the first
    // command the host sends before (or without) configuring the port.
    termios t{};
    tcgetattr(slave_, &t);
    cfmakeraw(&t);
    cfsetispeed(&t, B38400);
    cfsetospeed(&t, B38400);
    t.c_cflag |= CLOCAL | CREAD;
    tcsetattr(slave_, TCSANOW, &t);

    if (!opt_.link.empty()) {
        struct stat st {};
        if (lstat(opt_.link.c_str(), &st) == 0) unlink(opt_.link.c_str());
        if (symlink(slave_name_.c_str(), opt_.link.c_str()) != 0) {
            std::perror(("modemsim: link " + opt_.link).c_str());
            return 3;
        }
        link_made_ = true;
    }

    std::printf("pty: %s\n", slave_name_.c_str());
    std::fflush(stdout);
    event("start pty=%s speed=%g", slave_name_.c_str(), opt_.speed);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// main loop

int Modem::run() {
    while (!done_) {
        tick();
        service();
        if (done_) break;
        flush_out();

        pollfd fds[2] = {{sigfd_, POLLIN, 0}, {master_, 0, 0}};
        if (want_read()) fds[1].events |= POLLIN;
        if (!out_.empty()) fds[1].events |= POLLOUT;

        double wait = (next_deadline() - now_) / opt_.speed;
        wait = std::min(wait, opt_.timeout - real_now());
        int ms = wait <= 0 ? 0 : static_cast<int>(std::min(std::ceil(wait * 1000.0), 1e9));
        int r = poll(fds, 2, ms);
        if (r < 0 && errno != EINTR) {
            event("poll-failed %s", std::strerror(errno));
            exit_code_ = 3;
            break;
        }
        tick();
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo si{};
            if (read(sigfd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
                event(getppid() != parent_ ? "parent-died signal %u" : "signal %u", si.ssi_signo);
                exit_code_ = 0;
                break;
            }
        }
        if (fds[1].revents & POLLOUT) flush_out();
        if (fds[1].revents & POLLIN) read_master();
        if ((fds[1].revents & (POLLHUP | POLLERR)) && !(fds[1].revents & POLLIN)) {
            // We hold the slave open ourselves, so this means the pty itself broke.
            event("pty-hangup");
            exit_code_ = 3;
            break;
        }
    }
    event("exit %d", exit_code_);
    return exit_code_;
}

void Modem::service() {
    if (real_now() >= opt_.timeout) {
        event("timeout");
        done_ = true;
        exit_code_ = 2;
        return;
    }
    if (opt_.hangup_at.kind == When::Kind::After && mode_ != Mode::Closing &&
        now_ >= opt_.hangup_at.seconds)
        hangup_now();
    if (opt_.stall_at.kind == When::Kind::After && !stall_fired_ && now_ >= opt_.stall_at.seconds)
        start_stall();
    if (stall_active_ && now_ >= stall_until_) end_stall();
    if (deferred_ != Deferred::None && now_ >= deferred_at_) run_deferred();
    if (mode_ == Mode::Transmit) playout();
    if (mode_ == Mode::Receive) stream();
    if (done_) return;
    rings();
    if (done_) return;
    check_s30();
    fill_garbage();
    process_input();
    if (done_) return;
    if (mode_ == Mode::Closing) {
        flush_out();
        double t = real_now();
        bool drained = out_.empty() && t - last_write_real_ >= kSettle && unread_by_host() == 0;
        // After ATH: a host that still holds the port gets up to kHostCloseMax to read and let go;
        // one that holds no lock has let go already, and an unread answer only earns kClosingMax.
        bool released = closing_hangup_ || host_released();
        double limit = released ? closing_until_real_ : host_close_until_real_;
        if ((drained && released) || t >= limit) {
            if (closing_hangup_) {
                close(master_);
                close(slave_);
                master_ = slave_ = -1;
            }
            done_ = true;
        }
    }
}

double Modem::next_deadline() const {
    double t = kInf;
    auto at = [&t](double x) { t = std::min(t, x); };
    if (opt_.hangup_at.kind == When::Kind::After && mode_ != Mode::Closing)
        at(opt_.hangup_at.seconds);
    if (opt_.stall_at.kind == When::Kind::After && !stall_fired_) at(opt_.stall_at.seconds);
    if (stall_active_) at(stall_until_);
    if (deferred_ != Deferred::None) at(deferred_at_);

    const double rate = voice_rate();
    if (mode_ == Mode::Transmit && !tx_paused_ && fill_ > 0) {
        // Wake only when something follows from the playout: CTS back on, or the buffer running dry
        // (underrun, or VCON after DLE ETX).
        size_t target = 0;
        if (!tx_etx_ && !cts_on_ && !stall_active_ && fill_ > kCtsOnAt) target = kCtsOnAt;
        double bytes = static_cast<double>(fill_ - target) - play_credit_;
        at(now_ + std::max(1.0, bytes) / rate);
    }
    if (mode_ == Mode::Receive) {
        if (rx_streaming_)
            at(now_ + std::max(1.0, 64.0 - rx_credit_) / rate);  // in 64-byte batches
        if (rx_key_at_ >= 0) at(rx_key_at_);
    }
    if (mode_ == Mode::Command && !offhook_ && !answered_ && lines_seen_ > 0) {
        if (ringing_)
            at(next_ring_);
        else if (!ring_wait_reached_ && deferred_ == Deferred::None)
            at(idle_since_ + opt_.ring_after);
    }
    if (sreg_[30] > 0 && offhook_ && deferred_ == Deferred::None &&
        (mode_ == Mode::Command || (mode_ == Mode::Receive && !rx_streaming_)))
        at(last_activity_ + sreg_[30]);
    if (mode_ == Mode::Closing)
        at(now_ + 0.01 * opt_.speed);  // check every 10 ms whether the host has read
    return t;
}

// ---------------------------------------------------------------------------------------------
// output and logs

void Modem::send(const void* p, size_t n) {
    if (opt_.silent || n == 0) return;
    if (out_.push(p, n) < n && !out_overflow_logged_) {
        // The host stopped reading; a real modem's receive path would overrun the same way.
        out_overflow_logged_ = true;
        event("output-overflow");
    }
}

void Modem::flush_out() {
    while (!out_.empty() && master_ >= 0) {
        size_t n = 0;
        const uint8_t* p = out_.front(n);
        ssize_t w = write(master_, p, n);
        if (w > 0) {
            out_.pop(static_cast<size_t>(w));
            last_activity_ = now_;
            last_write_real_ = real_now();
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        break;  // EAGAIN: the host's input side is full; POLLOUT tells us when it has room
    }
}

namespace {
struct ResultText {
    const char* word;
    const char* digits;
};
// VCON has no documented numeric code; it goes out as 0 like OK, which is what it means to the host
// (the command was taken). RING1..RING3 likewise fall back to RING's 2.
constexpr ResultText kResults[] = {
    {"OK", "0"},    {"CONNECT", "1"},     {"RING", "2"},  {"NO CARRIER", "3"},
    {"ERROR", "4"}, {"NO DIALTONE", "6"}, {"BUSY", "7"},  {"NO ANSWER", "8"},
    {"VCON", "0"},  {"RING1", "2"},       {"RING2", "2"}, {"RING3", "2"},
};
}  // namespace

void Modem::send_result(Result r) {
    const ResultText& t = kResults[static_cast<int>(r)];
    bool ring = r == Result::Ring || r == Result::Ring1 || r == Result::Ring2 || r == Result::Ring3;
    if (!ring) event("answer %s", t.word);
    if (quiet_) return;
    if (verbose_) {
        send_text("\r\n");
        send_text(t.word);
        send_text("\r\n");
    } else {
        send_text(t.digits);
        send_text("\r");
    }
}

void Modem::frame_info(std::string& out, std::string_view text) const {
    if (verbose_) out += "\r\n";
    out += text;
    out += "\r\n";
}

void Modem::event(const char* fmt, ...) {
    if (!events_log_) return;
    std::fprintf(events_log_, "%.6f ", real_now());
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(events_log_, fmt, ap);
    va_end(ap);
    std::fputc('\n', events_log_);
    std::fflush(events_log_);  // readers (tests, the benchmark) look at it while we run
}

void Modem::log_command(std::string_view line) {
    if (!commands_log_) return;
    std::fwrite(line.data(), 1, line.size(), commands_log_);
    std::fputc('\n', commands_log_);
    std::fflush(commands_log_);
}

void Modem::log_port_settings() {
    termios t{};
    if (slave_ < 0 || tcgetattr(slave_, &t) != 0) return;
    static constexpr std::pair<speed_t, int> kSpeeds[] = {
        {B1200, 1200},   {B2400, 2400},   {B4800, 4800},     {B9600, 9600},    {B19200, 19200},
        {B38400, 38400}, {B57600, 57600}, {B115200, 115200}, {B230400, 230400}};
    int baud = 0;
    for (auto [code, value] : kSpeeds)
        if (cfgetospeed(&t) == code) baud = value;
    int bits = (t.c_cflag & CSIZE) == CS8 ? 8 : (t.c_cflag & CSIZE) == CS7 ? 7 : 6;
    char parity = (t.c_cflag & PARENB) ? ((t.c_cflag & PARODD) ? 'O' : 'E') : 'N';
    char buf[96];
    std::snprintf(buf, sizeof buf, "port %d %d%c%d crtscts=%d raw=%d", baud, bits, parity,
                  (t.c_cflag & CSTOPB) ? 2 : 1, (t.c_cflag & CRTSCTS) ? 1 : 0,
                  (t.c_lflag & (ICANON | ECHO)) == 0 ? 1 : 0);
    if (port_seen_ != buf) {
        port_seen_ = buf;
        event("%s", buf);
    }
}

// True unless the host still holds its flock on the port. A host that takes no lock counts as
// released at once.
bool Modem::host_released() const {
    if (slave_ < 0) return true;
    if (flock(slave_, LOCK_EX | LOCK_NB) != 0) return false;
    flock(slave_, LOCK_UN);
    return true;
}

size_t Modem::unread_by_host() const {
    int n = 0;
    if (slave_ < 0 || ioctl(slave_, FIONREAD, &n) != 0) return 0;
    return static_cast<size_t>(n);
}

// ---------------------------------------------------------------------------------------------
// input

bool Modem::can_take_input() const {
    return !done_ && !stall_active_ && deferred_ == Deferred::None && garbage_left_ == 0 &&
           mode_ != Mode::Closing;
}

bool Modem::want_read() const {
    if (master_ < 0 || !can_take_input() || in_pos_ < in_len_) return false;
    // After DLE ETX the modem takes nothing until VCON: the host's next command waits in the pipe.
    if (mode_ == Mode::Transmit && tx_etx_) return false;
    return true;
}

void Modem::read_master() {
    ssize_t n = read(master_, in_.data(), in_.size());
    if (n <= 0) return;  // EAGAIN; EIO cannot happen while we hold the slave open
    in_pos_ = 0;
    in_len_ = static_cast<size_t>(n);
    last_activity_ = now_;
    process_input();
}

void Modem::process_input() {
    while (in_pos_ < in_len_ && can_take_input()) {
        switch (mode_) {
            case Mode::Command: command_byte(in_[in_pos_++]); break;
            case Mode::Transmit:
                if (tx_etx_) return;
                transmit_byte(in_[in_pos_++]);
                break;
            case Mode::Receive:
                // Any character from the host ends receive mode; the character itself then starts the
                // next command line, so it stays in the input.
                end_receive("host-byte");
                break;
            case Mode::Closing: in_pos_ = in_len_; break;
        }
    }
}

void Modem::command_byte(uint8_t b) {
    if (echo_) send(&b, 1);
    if (b == '\r') {  // S3; S3 changes are not honoured, the host never makes any
        line_done();
        return;
    }
    if (b == '\n') return;      // S4: an LF after the CR is not part of the next line
    if (b == 8 || b == 0x7f) {  // S5 backspace
        if (line_len_ > 0) --line_len_;
        return;
    }
    if (line_len_ < line_.size())
        line_[line_len_++] = static_cast<char>(b);
    else
        line_overflow_ = true;
}

void Modem::line_done() {
    std::string_view line(line_.data(), line_len_);
    bool overflow = line_overflow_;
    line_len_ = 0;
    line_overflow_ = false;
    if (line.empty() && !overflow) return;  // a bare CR (e.g. the second CR after ATDT) is nothing
    ++lines_seen_;
    log_command(line);
    idle_since_ = now_;
    log_port_settings();
    // An overlong line cannot be a command; the empty string executes as ERROR.
    std::string_view to_run = overflow ? std::string_view() : line;
    if (opt_.late > 0) {
        deferred_line_.assign(to_run.data(), to_run.size());
        deferred_ = Deferred::ExecLine;
        deferred_at_ = now_ + opt_.late;
        return;
    }
    exec_line(to_run);
}

void Modem::exec_line(std::string_view line) {
    Outcome out = execute(line);
    if (out.hold > 0) {
        pending_ = std::move(out);
        deferred_ = Deferred::Release;
        deferred_at_ = now_ + pending_.hold;
        return;
    }
    finish(out);
}

void Modem::run_deferred() {
    Deferred d = deferred_;
    deferred_ = Deferred::None;
    switch (d) {
        case Deferred::None: break;
        case Deferred::ExecLine: exec_line(deferred_line_); break;
        case Deferred::Release: finish(pending_); break;
        case Deferred::VconPlayback:
            send_result(Result::Vcon);
            event("vcon-after-playback");
            idle_since_ = now_;
            break;
        case Deferred::VconReceive:
            send_result(Result::Vcon);
            event("vcon-after-receive");
            idle_since_ = now_;
            break;
    }
}

void Modem::finish(Outcome& out) {
    send_text(out.info);
    send_result(out.result);
    idle_since_ = now_;
    switch (out.action) {
        case Action::None: break;
        case Action::Transmit: enter_transmit(); break;
        case Action::Receive: enter_receive(); break;
        case Action::Closing:
            mode_ = Mode::Closing;
            closing_until_real_ = real_now() + kClosingMax;
            host_close_until_real_ = real_now() + kHostCloseMax;
            break;
    }
    if (!first_answer_done_) {
        first_answer_done_ = true;
        if (opt_.garbage_bytes > 0 && !opt_.silent) {
            static constexpr const char* kKinds[] = {"random", "nul", "long"};
            event("garbage %ld %s", opt_.garbage_bytes,
                  kKinds[static_cast<int>(opt_.garbage_kind)]);
            garbage_left_ = opt_.garbage_bytes;
        }
    }
}

void Modem::reset_settings() {
    echo_ = true;
    verbose_ = true;
    quiet_ = false;
    cls_ = 0;
    vbs_ = 4;
    bdr_ = 0;
    vsp_ = 0;
    vsd_ = 0;
    vss_ = 0;
    vls_ = 0;
    vbt_ = 12;
    vrn_ = 10;
    sdr_ = 0;
    sreg_.fill(0);
    sreg_[2] = 43;
    sreg_[3] = 13;
    sreg_[4] = 10;
    sreg_[5] = 8;
    sreg_[6] = 2;
    sreg_[7] = 50;
    sreg_[8] = 2;
    sreg_[9] = 6;
    sreg_[10] = 14;
    sreg_[11] = 95;
    sreg_[12] = 50;
}

void Modem::on_hook() {
    offhook_ = false;
    cls_ = 0;
    bdr_ = 0;
}

// ---------------------------------------------------------------------------------------------
// AT commands

Modem::Outcome Modem::execute(std::string_view line) {
    Outcome out;
    auto fail = [&out]() {
        out.info.clear();
        out.result = Result::Error;
        out.hold = 0;
        out.action = Action::None;
        return out;
    };
    // "AT" or "at"; a real modem also hunts for the prefix and drops other characters silently, but
    // an ERROR shows the host's mistake at once instead of as a second of silence.
    if (line.size() < 2 ||
        !((line[0] == 'A' && line[1] == 'T') || (line[0] == 'a' && line[1] == 't')))
        return fail();

    size_t i = 2;
    auto number = [&](long& v) {
        v = 0;
        bool any = false;
        while (i < line.size() && is_digit(line[i])) {
            v = std::min(v * 10 + (line[i] - '0'), 1000000L);
            any = true;
            ++i;
        }
        return any;
    };

    while (i < line.size()) {
        char c = upper(line[i++]);
        long v = 0;
        switch (c) {
            case ' ': break;
            case 'A':
                // The rest of the line is ignored after A and D, as on the real thing.
                if (cls_ == 8) {
                    offhook_ = true;
                    answered_ = true;
                    ringing_ = false;
                    event("offhook");
                    out.result = Result::Vcon;
                } else {
                    out.result = Result::NoCarrier;  // no data pump behind this modem
                }
                return out;
            case 'D': dial(line.substr(i), out); return out;
            case 'E':
                number(v);
                if (v > 1) return fail();
                echo_ = v == 1;
                break;
            case 'V':
                number(v);
                if (v > 1) return fail();
                verbose_ = v == 1;
                break;
            case 'Q':
                number(v);
                if (v > 1) return fail();
                quiet_ = v == 1;
                break;
            case 'L':
            case 'M':
                number(v);
                if (v > 3) return fail();
                break;
            case 'X':
                number(v);
                if (v > 4) return fail();
                break;
            case 'H':
                number(v);
                if (v > 1) return fail();
                if (v == 0) {
                    event("hangup");
                    on_hook();
                    // The answering machine sends ATH last; the simulated call is over.
                    out.action = Action::Closing;
                } else {
                    offhook_ = true;
                }
                break;
            case 'Z':
                number(v);
                reset_settings();
                on_hook();
                break;
            case 'I':
                number(v);
                if (v > 9) return fail();
                frame_info(out.info, v == 3 ? "modemsim Rockwell voice modem" : "RC336 voice");
                break;
            case 'S': {
                long reg = 0;
                if (!number(reg) || reg > 255) return fail();
                if (i < line.size() && line[i] == '=') {
                    ++i;
                    number(v);
                    if (v > 255) return fail();
                    sreg_[static_cast<size_t>(reg)] = static_cast<uint8_t>(v);
                } else if (i < line.size() && line[i] == '?') {
                    ++i;
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "%03d", sreg_[static_cast<size_t>(reg)]);
                    frame_info(out.info, buf);
                } else {
                    return fail();
                }
                break;
            }
            case '&': {
                if (i >= line.size()) return fail();
                char k = upper(line[i++]);
                number(v);
                if (k == 'F')
                    reset_settings();
                else if (!std::strchr("CDKSWY", k))
                    return fail();
                break;
            }
            case '#':
            case '-':
                if (!extended(line, i, out)) return fail();
                if (out.action != Action::None) return out;  // #VTX / #VRX end the line
                break;
            default: return fail();
        }
    }
    return out;
}

bool Modem::extended(std::string_view line, size_t& i, Outcome& out) {
    const char prefix = line[i - 1];
    size_t start = i;
    while (i < line.size() && std::isalpha(static_cast<unsigned char>(line[i]))) ++i;
    char name[8] = {};
    if (i - start == 0 || i - start >= sizeof name) return false;
    for (size_t k = start; k < i; ++k) name[k - start] = upper(line[k]);
    std::string_view nm(name);

    bool query = false, range = false, set = false;
    if (i < line.size() && line[i] == '?') {
        query = true;
        ++i;
    } else if (i < line.size() && line[i] == '=') {
        ++i;
        if (i < line.size() && line[i] == '?') {
            range = true;
            ++i;
        } else {
            set = true;
        }
    }
    const bool voice = cls_ == 8;

    if (prefix == '#') {
        if (nm == "VTX" || nm == "VRX") {
            if (query || range || set || !voice) return false;
            out.result = Result::Connect;
            out.action = nm == "VTX" ? Action::Transmit : Action::Receive;
            return true;
        }
        if (nm == "VTS") {
            if (!set || !voice) return false;
            bool ok = tone_command(line.substr(i), out);
            i = line.size();
            return ok;
        }
        if (query && (nm == "MFR" || nm == "MDL" || nm == "REV")) {
            frame_info(out.info, nm == "MFR" ? "ROCKWELL" : nm == "MDL" ? "RC336" : "modemsim 1");
            return true;
        }
    }

    struct Param {
        char prefix;
        const char* name;
        int* value;
        int lo, hi;
        bool voice_only;
        const char* range;
    };
    const Param params[] = {
        {'#', "CLS", &cls_, 0, 8, false, "0,1,2,8"}, {'#', "VBS", &vbs_, 2, 4, false, "2-4"},
        {'#', "BDR", &bdr_, 0, 48, false, "0-48"},   {'#', "VSP", &vsp_, 0, 255, false, "0-255"},
        {'#', "VSD", &vsd_, 0, 1, false, "0,1"},     {'#', "VSS", &vss_, 0, 3, false, "0-3"},
        {'#', "VLS", &vls_, 0, 7, true, "0-7"},      {'#', "VBT", &vbt_, 0, 40, false, "0-40"},
        {'#', "VRN", &vrn_, 0, 255, false, "0-255"}, {'-', "SDR", &sdr_, 0, 7, false, "0-7"},
    };
    for (const Param& p : params) {
        if (p.prefix != prefix || nm != p.name) continue;
        if (p.voice_only && !voice) return false;
        if (query) {
            frame_info(out.info, std::to_string(*p.value));
            return true;
        }
        if (range) {
            frame_info(out.info, p.range);
            return true;
        }
        if (!set) return false;
        long v = 0;
        while (i < line.size() && is_digit(line[i]))
            v = std::min(v * 10 + (line[i++] - '0'), 100000L);
        if (v < p.lo || v > p.hi) return false;
        if (nm == "CLS" && v > 2 && v != 8) return false;
        *p.value = static_cast<int>(v);
        if (nm == "CLS") {
            event("class %ld", v);
        } else if (nm == "BDR") {
            // On a real modem the OK goes out at the old rate and the port then runs at 2400 * n;
            // a pty has no rate, so only the log shows it.
            event("bdr %ld", v);
        } else if (nm == "VLS") {
            event("vls %ld", v);
            // Devices off the telephone line (handset, speaker, microphone) answer VCON; the line and
            // the speakerphone answer OK.
            out.result = (v == 1 || v == 2 || v == 3 || v == 7) ? Result::Vcon : Result::Ok;
        }
        return true;
    }
    return false;
}

// AT#VTS=<items>: [f1,f2,tenths], {digit,tenths} or a single DTMF digit (#VBT tenths each).
bool Modem::tone_command(std::string_view arg, Outcome& out) {
    long total = 0;  // tenths of a second
    size_t j = 0;
    auto field = [&](std::string_view s, long& v, bool& present) {
        v = 0;
        present = false;
        for (char c : s) {
            if (c == ' ') continue;
            if (!is_digit(c)) return false;
            v = std::min(v * 10 + (c - '0'), 100000L);
            present = true;
        }
        return true;
    };
    while (j < arg.size()) {
        char c = arg[j];
        if (c == ',' || c == ' ') {
            ++j;
            continue;
        }
        if (c == '[' || c == '{') {
            size_t close = arg.find(c == '[' ? ']' : '}', j);
            if (close == std::string_view::npos) return false;
            std::string_view inner = arg.substr(j + 1, close - j - 1);
            long vals[3] = {0, 0, -1};
            int count = 0;
            size_t pos = 0;
            while (count < 3) {
                size_t comma = inner.find(',', pos);
                std::string_view part = inner.substr(
                    pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
                if (c == '{' && count == 0) {
                    if (part.size() != 1 || !std::strchr("0123456789*#ABCDabcd", part[0]))
                        return false;
                } else {
                    bool present = false;
                    if (!field(part, vals[count], present)) return false;
                    if (!present) vals[count] = (count == 2 || (c == '{' && count == 1)) ? -1 : 0;
                }
                ++count;
                if (comma == std::string_view::npos) break;
                pos = comma + 1;
            }
            long tenths = c == '[' ? vals[2] : (count > 1 ? vals[1] : -1);
            if (c == '[' && (vals[0] > 4000 || vals[1] > 4000)) return false;
            total += tenths < 0 ? vbt_ : tenths;
            j = close + 1;
            continue;
        }
        if (!std::strchr("0123456789*#ABCDabcd", c)) return false;
        total += vbt_;
        ++j;
    }
    out.hold += static_cast<double>(total) / 10.0;
    event("tone %.*s %.1fs", static_cast<int>(arg.size()), arg.data(),
          static_cast<double>(total) / 10.0);
    return true;
}

void Modem::dial(std::string_view rest, Outcome& out) {
    if (cls_ != 8) {
        out.result = Result::NoCarrier;  // data calls are not simulated
        return;
    }
    char number[64];
    size_t n = 0;
    for (char c : rest) {
        if (c == ';') break;
        // Keep the dialled digits; T/P, pauses and blanks are not part of the number.
        if ((is_digit(c) || c == '*' || c == '#' || c == '+') && n + 1 < sizeof number)
            number[n++] = c;
    }
    number[n] = '\0';
    offhook_ = true;
    answered_ = true;
    ringing_ = false;
    event("dial %s", number);
    // No ringback is ever heard here, so VCON comes when the #VRN wait runs out: at once with
    // AT#VRN=0, as the speakerphone sequence sets it.
    out.result = Result::Vcon;
    out.hold = vrn_;
}

// ---------------------------------------------------------------------------------------------
// voice transmit

void Modem::enter_transmit() {
    mode_ = Mode::Transmit;
    ++playbacks_;
    fill_ = 0;
    max_fill_ = 0;
    play_credit_ = 0;
    last_play_ = now_;
    tx_dle_ = tx_etx_ = tx_paused_ = tx_got_data_ = underrun_ = false;
    tx_bytes_ = 0;
    if (!opt_.log_dir.empty()) {
        char path[64];
        std::snprintf(path, sizeof path, "/play-%d.raw", playbacks_);
        play_file_ = std::fopen((opt_.log_dir + path).c_str(), "wb");
    }
    event("connect-vtx %d", playbacks_);
}

void Modem::transmit_byte(uint8_t b) {
    if (tx_dle_) {
        tx_dle_ = false;
        switch (b) {
            case kDle: break;  // a doubled DLE is one data byte 0x10
            case kEtx:
                tx_etx_ = true;
                event("dle-etx bytes=%ld buffered=%zu", tx_bytes_, fill_);
                if (fill_ == 0) playback_done();
                return;
            case kCan:
                event("dle-can buffered=%zu", fill_);
                fill_ = 0;
                return;
            case 'p':
                tx_paused_ = true;
                event("pause");
                return;
            case 'r':
                tx_paused_ = false;
                event("resume");
                return;
            default: event("dle-unknown 0x%02x", b); return;
        }
    } else if (b == kDle) {
        tx_dle_ = true;
        return;
    }
    ++fill_;
    max_fill_ = std::max(max_fill_, fill_);
    ++tx_bytes_;
    tx_got_data_ = true;
    underrun_ = false;
    if (play_file_) std::fputc(b, play_file_);
    if (cts_on_ && fill_ >= kCtsOffAt) set_cts(false);
    if (playbacks_ == 1) fire(When::Kind::Playback, tx_bytes_);
}

void Modem::playout() {
    double dt = now_ - last_play_;
    last_play_ = now_;
    if (tx_paused_ || dt <= 0) return;
    play_credit_ += dt * voice_rate();
    auto due = static_cast<size_t>(play_credit_);
    if (due == 0) return;
    play_credit_ -= static_cast<double>(due);
    if (due > fill_) {
        // The line ran dry: silence went out, and the lost time is not made up later.
        if (tx_got_data_ && !tx_etx_ && !underrun_) {
            underrun_ = true;
            event("underrun bytes=%ld", tx_bytes_);
        }
        fill_ = 0;
        play_credit_ = 0;
    } else {
        fill_ -= due;
    }
    if (!cts_on_ && !stall_active_ && fill_ <= kCtsOnAt) set_cts(true);
    if (tx_etx_ && fill_ == 0) playback_done();
}

void Modem::playback_done() {
    event("play-end bytes=%ld max-buffered=%zu", tx_bytes_, max_fill_);
    if (play_file_) {
        std::fclose(play_file_);
        play_file_ = nullptr;
    }
    mode_ = Mode::Command;
    if (!stall_active_) set_cts(true);
    idle_since_ = now_;
    if (opt_.late > 0) {
        deferred_ = Deferred::VconPlayback;
        deferred_at_ = now_ + opt_.late;
        return;
    }
    send_result(Result::Vcon);
    event("vcon-after-playback");
}

void Modem::set_cts(bool on) {
    if (slave_ < 0 || on == cts_on_) return;
    // Stopping the slave tty is the pty's equivalent of dropping CTS: the host's writes block (or
    // get EAGAIN) and poll() stops reporting POLLOUT until it is restarted.
    if (tcflow(slave_, on ? TCOON : TCOOFF) != 0) return;
    cts_on_ = on;
    event(on ? "cts-on" : "cts-off");
}

// ---------------------------------------------------------------------------------------------
// voice receive

void Modem::enter_receive() {
    mode_ = Mode::Receive;
    ++recordings_;
    rx_pos_ = 0;
    rx_credit_ = 0;
    rx_last_ = now_;
    rx_streaming_ = true;
    rx_bytes_ = 0;
    rx_key_at_ = opt_.key_after >= 0 ? now_ + opt_.key_after : -1;
    event("connect-vrx %d", recordings_);
}

void Modem::stream() {
    double dt = now_ - rx_last_;
    rx_last_ = now_;
    if (rx_key_at_ >= 0 && now_ >= rx_key_at_) {
        rx_key_at_ = -1;
        if (rx_streaming_) event("stream-stop bytes=%ld", rx_bytes_);
        rx_streaming_ = false;
        if (opt_.send_event) send_event_byte();
        return;
    }
    if (!rx_streaming_ || dt <= 0) return;
    rx_credit_ += dt * voice_rate();
    auto units = static_cast<size_t>(rx_credit_);
    if (units == 0) return;
    rx_credit_ -= static_cast<double>(units);

    size_t limit = caller_.size();
    if (recordings_ == 1) {
        long th = next_threshold(When::Kind::Recording, rx_bytes_);
        if (th != LONG_MAX) limit = std::min(limit, rx_pos_ + static_cast<size_t>(th - rx_bytes_));
    }
    // Pace by samples: a doubled DLE (or an event stored in the file) is one byte of voice time.
    size_t end = rx_pos_;
    while (units > 0 && end < limit) {
        end += (caller_[end] == kDle && end + 1 < limit) ? 2 : 1;
        --units;
    }
    send(caller_.data() + rx_pos_, end - rx_pos_);
    rx_bytes_ += static_cast<long>(end - rx_pos_);
    rx_pos_ = end;
    if (recordings_ == 1) {
        fire(When::Kind::Recording, rx_bytes_);
        if (mode_ != Mode::Receive) return;  // the modem went away
    }
    if (rx_pos_ >= caller_.size()) {
        rx_streaming_ = false;
        event("stream-end bytes=%ld", rx_bytes_);
        // The real line keeps sending samples; going quiet after the message keeps the stream the
        // host sees exactly the caller file plus the event.
        if (opt_.send_event && opt_.key_after < 0) send_event_byte();
    }
}

void Modem::send_event_byte() {
    const uint8_t ev[2] = {kDle, opt_.event_byte};
    send(ev, sizeof ev);
    if (opt_.event_byte > 0x20 && opt_.event_byte < 0x7f)
        event("sent-event %c", opt_.event_byte);
    else
        event("sent-event 0x%02x", opt_.event_byte);
}

void Modem::end_receive(const char* why) {
    rx_streaming_ = false;
    rx_key_at_ = -1;
    const uint8_t etx[2] = {kDle, kEtx};
    send(etx, sizeof etx);
    event("receive-end %s bytes=%ld", why, rx_bytes_);
    mode_ = Mode::Command;
    idle_since_ = now_;
    if (opt_.late > 0) {
        deferred_ = Deferred::VconReceive;
        deferred_at_ = now_ + opt_.late;
        return;
    }
    send_result(Result::Vcon);
    event("vcon-after-receive");
}

// ---------------------------------------------------------------------------------------------
// rings, S30, faults

void Modem::rings() {
    if (mode_ != Mode::Command || offhook_ || answered_ || lines_seen_ == 0) return;
    if (!ringing_) {
        // The first ring comes once the host has been quiet for --ring-after; the host having sent
        // at least one command line means the port is open and it will see the ring.
        if (ring_wait_reached_ || deferred_ != Deferred::None ||
            now_ < idle_since_ + opt_.ring_after)
            return;
        ring_wait_reached_ = true;
        fire(When::Kind::RingWait, 0);
        if (mode_ != Mode::Command || opt_.ring_never) return;
        ringing_ = true;
        next_ring_ = now_;
    }
    if (now_ < next_ring_) return;
    Result r = Result::Ring;
    // AT-SDR is a mask: bit 0 reports cadence 1 as RING1, bit 1 cadence 2, bit 2 cadence 3.
    if (opt_.ring_type > 0 && (sdr_ & (1 << (opt_.ring_type - 1))))
        r = static_cast<Result>(static_cast<int>(Result::Ring1) + opt_.ring_type - 1);
    send_result(r);
    event("ring %s", kResults[static_cast<int>(r)].word);
    next_ring_ += kRingCycle;
    if (next_ring_ <= now_) next_ring_ = now_ + kRingCycle;
}

void Modem::check_s30() {
    // S30 in seconds: with nothing passing for that long an off-hook modem hangs up. In receive mode
    // that can only happen once our stream has gone quiet (after the message, or --no-event).
    int s30 = sreg_[30];
    if (s30 == 0 || !offhook_ || deferred_ != Deferred::None) return;
    if (!(mode_ == Mode::Command || (mode_ == Mode::Receive && !rx_streaming_))) return;
    if (now_ < last_activity_ + s30) return;
    event("s30-hangup");
    if (mode_ == Mode::Receive) end_receive("s30");
    on_hook();
}

void Modem::fill_garbage() {
    while (garbage_left_ > 0 && out_.space() > 0) {
        uint8_t chunk[512];
        size_t n = std::min({sizeof chunk, static_cast<size_t>(garbage_left_), out_.space()});
        for (size_t k = 0; k < n; ++k) {
            garbage_rng_ ^= garbage_rng_ << 13;
            garbage_rng_ ^= garbage_rng_ >> 17;
            garbage_rng_ ^= garbage_rng_ << 5;
            uint8_t c =
                static_cast<uint8_t>(kGarbageChars[garbage_rng_ % (sizeof kGarbageChars - 1)]);
            switch (opt_.garbage_kind) {
                case GarbageKind::Random: break;
                case GarbageKind::Nul: c = 0; break;
                case GarbageKind::Long:
                    // 600-character lines: more than twice what a 255-byte line buffer holds.
                    if (garbage_col_ == 600)
                        c = '\r';
                    else if (garbage_col_ == 601)
                        c = '\n';
                    garbage_col_ = garbage_col_ == 601 ? 0 : garbage_col_ + 1;
                    break;
            }
            chunk[k] = c;
        }
        out_.push(chunk, n);
        garbage_left_ -= static_cast<long>(n);
    }
}

long Modem::next_threshold(When::Kind kind, long count) const {
    long th = LONG_MAX;
    if (opt_.hangup_at.kind == kind && opt_.hangup_at.bytes > count)
        th = std::min(th, opt_.hangup_at.bytes);
    if (opt_.stall_at.kind == kind && !stall_fired_ && opt_.stall_at.bytes > count)
        th = std::min(th, opt_.stall_at.bytes);
    return th;
}

bool Modem::fire(When::Kind kind, long count) {
    const bool counted = kind == When::Kind::Playback || kind == When::Kind::Recording;
    if (opt_.hangup_at.kind == kind && (!counted || count >= opt_.hangup_at.bytes)) {
        hangup_now();
        return true;
    }
    if (opt_.stall_at.kind == kind && !stall_fired_ && (!counted || count >= opt_.stall_at.bytes)) {
        start_stall();
        return true;
    }
    return false;
}

void Modem::start_stall() {
    stall_fired_ = true;
    stall_active_ = true;
    stall_until_ = now_ + opt_.stall_for;
    set_cts(false);
    event("stall-start");
}

void Modem::end_stall() {
    stall_active_ = false;
    event("stall-end");
    if (mode_ != Mode::Transmit || fill_ < kCtsOffAt) set_cts(true);
}

void Modem::hangup_now() {
    // The modem goes away: it takes and sends nothing more, the host reads what was already on its
    // way, then both sides of the pty close and the host's next read sees the hangup.
    event("hangup modem-gone");  // "hangup" first: readers match the event by its first word
    if (play_file_) {
        std::fclose(play_file_);
        play_file_ = nullptr;
    }
    mode_ = Mode::Closing;
    closing_hangup_ = true;
    closing_until_real_ = real_now() + kClosingMax;
    exit_code_ = 0;
}

}  // namespace modemsim
