#include "simulated_modem.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>

namespace modemsim {

namespace {

// Closing the master throws away whatever the host has not read yet, so before the modem goes
// (after ATH or --hangup-at) it waits, at most kClosingMax real seconds, until the host has read
// everything. FIONREAD on the slave only sees what the kernel has already moved to the line
// discipline, which it does a little after our write; kSettle covers that step.
constexpr double kClosingMax = 1.0;
constexpr double kReleasedCheck = 0.1;  // real seconds between looks at a host that may have gone
// A real modem does not vanish after ATH: the host may still be reading its answer (it waits up
// to its own idle limit) and then closes the port. The simulator waits for that close, seen as
// the host's flock on the port going away, for at most this long.
constexpr double kHostCloseMax = 15.0;
constexpr double kSettle = 0.02;

}  // namespace

SimulatedModem::SimulatedModem(const Options& opt)
    : opt_(opt),
      clock_(opt.speed),
      log_(clock_),
      port_(clock_, log_, opt.silent),
      answers_(port_, log_, settings_),
      commands_(opt, settings_, hook_, log_, answers_),
      tx_(port_, log_),
      rx_(opt, settings_, port_, log_),
      rings_(opt, port_, answers_, log_, settings_),
      faults_(opt, clock_, port_, log_),
      playback_keys_(opt.playback_keys),
      recording_keys_(opt.recording_keys) {}

SimulatedModem::~SimulatedModem() {
    if (sigfd_ >= 0) close(sigfd_);
}

// ---------------------------------------------------------------------------------------------
// Life cycle

std::optional<int> SimulatedModem::setup() {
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
    if (!opt_.log_dir.empty() && !log_.open(opt_.log_dir)) return 3;
    if (!rx_.load()) return 3;
    if (!port_.open(opt_.link)) return 3;
    if (!port_.give_access(opt_.pty_group, opt_.pty_mode)) return 3;

    std::printf("pty: %s\n", port_.slave_name().c_str());
    std::fflush(stdout);
    log_.event("start pty=%s speed=%g", port_.slave_name().c_str(), opt_.speed);
    return std::nullopt;
}

int SimulatedModem::run() {
    while (!done_) {
        clock_.tick();
        service();
        if (done_) break;
        flush();

        pollfd fds[2] = {{sigfd_, POLLIN, 0}, {port_.fd(), 0, 0}};
        if (want_read()) fds[1].events |= POLLIN;
        if (port_.output_pending()) fds[1].events |= POLLOUT;

        double wait = (next_deadline() - clock_.now()) / opt_.speed;
        wait = std::min(wait, opt_.timeout - clock_.real());
        if (host_holds_) wait = std::min(wait, kReleasedCheck);
        int ms = wait <= 0 ? 0 : static_cast<int>(std::min(std::ceil(wait * 1000.0), 1e9));
        int r = poll(fds, 2, ms);
        if (r < 0 && errno != EINTR) {
            log_.event("poll-failed %s", std::strerror(errno));
            exit_code_ = 3;
            break;
        }
        clock_.tick();
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo si{};
            if (read(sigfd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
                log_.event(getppid() != parent_ ? "parent-died signal %u" : "signal %u",
                           si.ssi_signo);
                exit_code_ = 0;
                break;
            }
        }
        if (fds[1].revents & POLLOUT) flush();
        if (fds[1].revents & POLLIN) read_host();
        if ((fds[1].revents & (POLLHUP | POLLERR)) && !(fds[1].revents & POLLIN)) {
            // We hold the slave open ourselves, so this means the pty itself broke.
            log_.event("pty-hangup");
            exit_code_ = 3;
            break;
        }
    }
    log_.event("exit %d", exit_code_);
    return exit_code_;
}

// Brings every part up to the simulated time, then takes the host's pending input.
void SimulatedModem::service() {
    if (clock_.real() >= opt_.timeout) {
        log_.event("timeout");
        done_ = true;
        exit_code_ = 4;
        return;
    }
    if (mode_ != Mode::Closing && faults_.hangup_due()) hangup_now();
    faults_.service(mode_ == Mode::Transmit && tx_.full());
    if (deferred_.kind != Deferred::Kind::None && clock_.now() >= deferred_.at) run_deferred();
    if (mode_ == Mode::Transmit) {
        // Playing counts as activity for S30: the timer starts once the buffer has run dry.
        if (!tx_.dry()) last_activity_ = clock_.now();
        if (tx_.play(clock_.now(), settings_.voice_rate(), faults_.stalled())) playback_done();
    }
    if (mode_ == Mode::Receive) receive_step();
    if (done_) return;
    keys_step();
    rings_step();
    if (done_) return;
    check_s30();
    check_released();
    faults_.fill_garbage();
    process_input();
    if (done_) return;
    if (mode_ == Mode::Command) next_call();
    if (mode_ == Mode::Closing) close_step();
}

double SimulatedModem::next_deadline() const {
    const double now = clock_.now();
    const bool waiting = deferred_.kind != Deferred::Kind::None;
    double t = std::min(faults_.next_wake(mode_ == Mode::Closing),
                        waiting ? deferred_.at : std::numeric_limits<double>::infinity());
    if (mode_ == Mode::Transmit)
        t = std::min(t, tx_.next_wake(now, settings_.voice_rate(), faults_.stalled()));
    if (mode_ == Mode::Receive) t = std::min(t, rx_.next_wake(now, settings_.voice_rate()));
    if (mode_ == Mode::Transmit) t = std::min(t, playback_keys_.next_wake());
    if (mode_ == Mode::Receive) t = std::min(t, recording_keys_.next_wake());
    if (mode_ == Mode::Command && !hook_.off_hook && !hook_.answered && lines_seen_ > 0)
        t = std::min(t, rings_.next_wake(idle_since_, !waiting));
    if (settings_.sreg[30] > 0 && hook_.off_hook && !waiting && s30_counts())
        t = std::min(t, last_activity_ + settings_.sreg[30]);
    if (mode_ == Mode::Closing)
        t = std::min(t, now + 0.01 * opt_.speed);  // check every 10 ms whether the host has read
    return t;
}

void SimulatedModem::flush() {
    if (port_.flush()) last_activity_ = clock_.now();
}

// Ends the run once the host has read everything and let go of the port, or the wait is over.
void SimulatedModem::close_step() {
    flush();
    double t = clock_.real();
    bool drained = !port_.output_pending() && t - port_.last_write_real() >= kSettle &&
                   port_.unread_by_host() == 0;
    // After ATH: a host that still holds the port gets up to kHostCloseMax to read and let go;
    // one that holds no lock has let go already, and an unread answer only earns kClosingMax.
    bool released = closing_.hangup || port_.host_released();
    double limit = released ? closing_.until_real : closing_.host_close_until_real;
    if ((drained && released) || t >= limit) {
        if (closing_.hangup) port_.close();
        done_ = true;
    }
}

// ---------------------------------------------------------------------------------------------
// The host's input

bool SimulatedModem::can_take_input() const {
    return !done_ && !faults_.stalled() && deferred_.kind == Deferred::Kind::None &&
           !faults_.garbage_pending() && mode_ != Mode::Closing;
}

bool SimulatedModem::want_read() const {
    if (!port_.is_open() || !can_take_input() || port_.input_pending()) return false;
    // After DLE ETX the modem takes nothing until VCON: the host's next command waits in the pipe.
    if (mode_ == Mode::Transmit && tx_.ended()) return false;
    return true;
}

void SimulatedModem::read_host() {
    if (!port_.read()) return;
    host_holds_ = true;
    last_activity_ = clock_.now();
    process_input();
}

void SimulatedModem::process_input() {
    while (port_.input_pending() && can_take_input()) {
        switch (mode_) {
            case Mode::Command: command_byte(port_.take_input()); break;
            case Mode::Transmit:
                if (tx_.ended()) return;
                transmit_byte(port_.take_input());
                break;
            case Mode::Receive:
                if (plus_data_) {
                    plus_receive_byte(port_.take_input());
                    break;
                }
                // Any character from the host ends receive mode; the character itself then starts the
                // next command line, so it stays in the input.
                end_receive("host-byte");
                break;
            case Mode::Closing: port_.drop_input(); break;
        }
    }
}

void SimulatedModem::command_byte(uint8_t b) {
    if (settings_.echo) port_.send(&b, 1);
    if (editor_.add(b)) line_done();
}

void SimulatedModem::line_done() {
    std::string_view line = editor_.line();
    ++lines_seen_;
    log_.command(line);
    idle_since_ = clock_.now();
    port_.log_settings();
    // An overlong line cannot be a command; the empty string executes as ERROR.
    std::string_view to_run = editor_.overflowed() ? std::string_view() : line;
    if (opt_.late > 0) {
        deferred_.line.assign(to_run.data(), to_run.size());
        defer(Deferred::Kind::ExecLine, opt_.late);
        return;
    }
    exec_line(to_run);
}

void SimulatedModem::exec_line(std::string_view line) {
    Outcome out = commands_.execute(line);
    if (out.hold > 0) {
        deferred_.pending = std::move(out);
        defer(Deferred::Kind::Release, deferred_.pending.hold);
        return;
    }
    finish(out);
}

void SimulatedModem::defer(Deferred::Kind kind, double delay) {
    deferred_.kind = kind;
    deferred_.at = clock_.now() + delay;
}

void SimulatedModem::run_deferred() {
    Deferred::Kind kind = deferred_.kind;
    deferred_.kind = Deferred::Kind::None;
    switch (kind) {
        case Deferred::Kind::None: break;
        case Deferred::Kind::ExecLine: exec_line(deferred_.line); break;
        case Deferred::Kind::Release: finish(deferred_.pending); break;
        case Deferred::Kind::VconPlayback: data_result("playback"); break;
        case Deferred::Kind::VconReceive: data_result("receive"); break;
    }
}

// Sends a command line's answer and enters the mode that follows it.
void SimulatedModem::finish(Outcome& out) {
    port_.send_text(out.info);
    if (!out.no_result) answers_.result(out.result);
    idle_since_ = clock_.now();
    if (out.action == Action::Transmit || out.action == Action::Receive) {
        plus_data_ = out.plus;
        if (plus_data_) check_port_rate();
    }
    switch (out.action) {
        case Action::None: break;
        case Action::Transmit:
            mode_ = Mode::Transmit;
            tx_.start(clock_.now());
            playback_keys_.start(clock_.now());
            break;
        case Action::Receive:
            mode_ = Mode::Receive;
            host_dle_ = framing::Undoubler();
            host_bytes_ignored_ = 0;
            rx_.start(clock_.now(), settings_.voice_rate());
            recording_keys_.start(clock_.now());
            break;
        case Action::Closing:
            if (opt_.calls > 1) {
                // Another call is still to come: the modem stays for the next host.
                next_call();
                if (calls_done_ < opt_.calls) break;
            }
            mode_ = Mode::Closing;
            closing_.until_real = clock_.real() + kClosingMax;
            closing_.host_close_until_real = clock_.real() + kHostCloseMax;
            break;
    }
    faults_.after_answer();
}

// ---------------------------------------------------------------------------------------------
// Rings, S30, going away

void SimulatedModem::rings_step() {
    if (mode_ != Mode::Command || hook_.off_hook || hook_.answered || lines_seen_ == 0) return;
    if (!rings_.ringing()) {
        // The first ring comes once the host has been quiet for --ring-after; the host having sent
        // at least one command line means the port is open and it will see the ring.
        if (deferred_.kind != Deferred::Kind::None ||
            !rings_.wait_reached(clock_.now(), idle_since_))
            return;
        if (faults_.fire(When::Kind::RingWait, 0)) hangup_now();
        if (mode_ == Mode::Command && opt_.cid_burst) rings_.burst();
        if (mode_ != Mode::Command || opt_.ring_never) return;
        rings_.start(clock_.now());
    }
    rings_.ring(clock_.now());
}

// S30 (and +VIT, the same register) counts in command state, in receive mode once the stream has
// gone quiet (after the message, or --no-event), and in transmit mode once the buffer has run dry
// and the host sends nothing: a host that vanished in the middle of a playback.
bool SimulatedModem::s30_counts() const {
    switch (mode_) {
        case Mode::Command: return true;
        case Mode::Receive: return !rx_.streaming();
        case Mode::Transmit: return tx_.dry() && !tx_.ended();
        case Mode::Closing: return false;
    }
    return false;
}

// A host that let go of the port (its flock is free) ends its exclusive use, as a real tty's last
// close would: looked at every kReleasedCheck while a host may hold the port.
void SimulatedModem::check_released() {
    if (!host_holds_ || clock_.real() - released_check_ < kReleasedCheck) return;
    released_check_ = clock_.real();
    if (!port_.host_released()) return;
    port_.end_exclusive();
    host_holds_ = false;
}

void SimulatedModem::check_s30() {
    // S30 in seconds: with nothing passing for that long an off-hook modem hangs up and voice mode
    // ends.
    int s30 = settings_.sreg[30];
    if (s30 == 0 || !hook_.off_hook || deferred_.kind != Deferred::Kind::None) return;
    if (!s30_counts() || clock_.now() < last_activity_ + s30) return;
    if (mode_ == Mode::Transmit) {
        // Nothing to answer: the host that started the playback has gone. The modem is back in
        // command state for whoever opens the port next.
        log_.event("s30-hangup transmit");
        tx_.finish(faults_.stalled());
        playback_keys_.stop();
        mode_ = Mode::Command;
    } else {
        log_.event("s30-hangup");
    }
    if (mode_ == Mode::Receive) end_receive("s30");
    hook_.hang_up(settings_);
}

// With --calls N: once a call is over (answered and back on hook, or rung out), the next one
// rings when a host has been quiet for --ring-after, until N calls have come.
void SimulatedModem::next_call() {
    if (opt_.calls <= 1 || calls_done_ >= opt_.calls) return;
    if (!((hook_.answered && !hook_.off_hook) || rings_.gave_up())) return;
    ++calls_done_;
    log_.event("call-end %d", calls_done_);
    if (calls_done_ >= opt_.calls) return;
    hook_.answered = false;
    rings_.reset();
    idle_since_ = clock_.now();
}

void SimulatedModem::hangup_now() {
    // The modem goes away: it takes and sends nothing more, the host reads what was already on its
    // way, then both sides of the pty close and the host's next read sees the hangup.
    log_.event("hangup modem-gone");  // "hangup" first: readers match the event by its first word
    tx_.close_file();
    mode_ = Mode::Closing;
    closing_.hangup = true;
    closing_.until_real = clock_.real() + kClosingMax;
    exit_code_ = 0;
}

}  // namespace modemsim
