// GetCommError, the driver's engine: every poll moves what it can between the
// device and the queues, paces output to the line rate, and turns a run of
// idle polls into sleeps. See comm.h for the principles.
#include "platform/comm.h"
#include "platform/comm_port.h"
#include "platform/console.h"
#include "platform/signals.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <cerrno>
#include <ctime>

namespace platform {
namespace {

constexpr long kStallWaitMs = 100;
// The longest one poll sleeps for pacing, so that a poll returns often
// while a long output drains.
constexpr long kPaceSliceMs = 10;
constexpr long kCreditClockEvery = 256;
constexpr int64_t kCreditLookNs = 1000000;

timespec after_ns(int64_t ns) { return timespec{time_t(ns / 1000000000), long(ns % 1000000000)}; }

// A hang-up seen by poll(2): take what came before it, then remember it.
void take_hang_up(Port& p, short revents) {
    if (!(revents & (POLLHUP | POLLERR | POLLNVAL))) return;
    if (!(revents & POLLNVAL)) fill_rx(p);
    mark_lost(p, "the line was hung up");
}

// Waits up to timeout for the device to become readable (when the receive
// queue has room) or writable (when want_out). Returns the ready events.
short wait_device(Port& p, bool want_out, int64_t timeout_ns) {
    pollfd pfd{p.fd, 0, 0};
    if (p.rx_count < p.rx_size) pfd.events |= POLLIN;
    if (want_out) pfd.events |= POLLOUT;
    timespec t = after_ns(timeout_ns);
    int r = ppoll(&pfd, 1, &t, nullptr);
    check_stop();
    if (r <= 0) return 0;
    take_hang_up(p, pfd.revents);
    return pfd.revents;
}

// The idle sleep: until a byte comes, a key comes, or kIdleSleepMaxMs pass.
// Returns the time it stands for: how long it lasted or, when a key ended it
// on a port set to end its idle waits on a key, the whole of it (*by_key set).
int64_t idle_sleep(Port& p, bool* by_key) {
    const int64_t whole = int64_t(kIdleSleepMaxMs) * 1000000;
    pollfd fds[2] = {{p.fd, POLLIN, 0}, {key_watch_fd(), POLLIN, 0}};
    nfds_t n = fds[1].fd >= 0 ? 2 : 1;
    timespec t = after_ns(whole);
    int64_t start = mono_ns();
    int r = ppoll(fds, n, &t, nullptr);
    check_stop();
    int64_t slept = mono_ns() - start;
    if (r > 0) {
        take_hang_up(p, fds[0].revents);
        if (n == 2 && fds[1].revents) {
            key_ready();
            if (p.key_ends_idle) {
                *by_key = true;
                return whole;
            }
        }
    }
    return slept;
}

// Output that cannot go (CTS off, a stopped pty): wait for room, taking any
// input that comes meanwhile. Room wakes the wait at once, so it can be long:
// a stalled modem costs a few wake-ups a second. Returns whether bytes went.
bool push_output(Port& p) {
    bool went = flush_tx(p) > 0;
    if (p.tx_count == 0) return went;
    if (!p.tx_blocked) {
        p.tx_blocked = true;
        p.tx_blocked_since = mono_ns();
    }
    short ready = wait_device(p, true, kStallWaitMs * 1000000);
    if (ready & POLLIN) fill_rx(p);
    if ((ready & POLLOUT) && flush_tx(p) > 0) went = true;
    return went;
}

int kernel_outq(Port& p) {
    if (!p.kernel_may_hold) return 0;
    int n = 0;
    if (ioctl(p.fd, TIOCOUTQ, &n) < 0) {
        if (errno == EIO) mark_lost(p, "the line was hung up");
        n = 0;
    }
    if (n <= 0) {
        p.kernel_may_hold = false;
        return 0;
    }
    return n;
}

// Bytes handed to the kernel that cannot have left yet: what the kernel
// reports, or, where it cannot tell (a pseudo-terminal always says 0), what
// the line rate allows since they were written.
int in_flight(Port& p, int64_t now) {
    int kernel = kernel_outq(p);
    int64_t ahead = p.line_free_ns - now;
    int by_rate = (ahead > 0 && p.byte_ns > 0) ? int((ahead + p.byte_ns - 1) / p.byte_ns) : 0;
    return kernel > by_rate ? kernel : by_rate;
}

// With the transmit queue empty: what is still on its way beyond a FIFO's
// worth (0 when no more than that). More than that, and the driver sleeps
// until about half a FIFO is left, rather than spin on the count; waking
// before the FIFO runs dry keeps the line busy even when the wake-up is late.
// Sets *slept when it slept.
int pace_line(Port& p, bool* slept) {
    int flight = in_flight(p, mono_ns());
    if (flight > kLineFifo) {
        *slept = true;
        int64_t ns = int64_t(flight - kLineFifo / 2) * p.byte_ns;
        if (ns > kPaceSliceMs * 1000000) ns = kPaceSliceMs * 1000000;
        // Read only what woke the wait: on a timeout the caller's look at the
        // device follows anyway.
        if (wait_device(p, false, ns) & POLLIN) fill_rx(p);
        flight = in_flight(p, mono_ns());
    }
    // Once everything is out, idle polls need not look at the clock.
    if (flight == 0) p.line_busy = false;
    return flight > kLineFifo ? flight : 0;
}

// Looks at the device without waiting.
void look(Port& p) {
    fill_rx(p);
    p.looked_ns = mono_ns();
    if (p.watch_dsr) check_status(p, p.looked_ns);
}

// With the receive queue empty: look at the device, or sleep, or answer from
// the credit of the last sleep (see comm.h, "What an empty poll costs").
void poll_input(Port& p, bool moved) {
    if (p.credit > 0 && !moved) {
        // A poll on credit that GetCommError left to us: time to look? Not
        // on a key's credit: a modem that keeps talking would otherwise end
        // it with its next byte, and the key would wait for a pause.
        --p.credit;
        if (!p.key_credit && mono_ns() - p.looked_ns >= kCreditLookNs) look(p);
        return;
    }
    p.credit = 0;
    p.key_credit = false;
    if (moved || !p.idle_before) {
        look(p);
        return;
    }
    bool by_key = false;
    int64_t slept = idle_sleep(p, &by_key);
    p.key_credit = by_key;
    if (!by_key) look(p);
    // This poll stands for the first kIdlePollNs of the sleep.
    if (p.rx_count == 0 && !p.lost) p.credit = long(slept / kIdlePollNs) - 1;
    if (p.credit < 0) p.credit = 0;
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// Every poll that has something to do, or no credit to answer from.
int poll_port(Port* p, COMSTAT* stat) {
    check_stop();
    if (!p) return kCommNotOpen;
    take_back_idle_polls(*p);

    const bool sending = p->wrote_since_poll;
    bool moved = sending;
    p->wrote_since_poll = false;

    if (p->tx_count > 0 && platform::push_output(*p)) moved = true;
    int flight = 0;
    if (p->tx_count == 0 && !p->lost && p->line_busy) flight = platform::pace_line(*p, &moved);
    if (p->rx_count == 0) platform::poll_input(*p, moved);
    p->idle_before = (p->rx_count == 0 && !moved);
    if (p->rx_count > 0) p->credit = 0;
    // The polls that can be answered from credit without coming here: none
    // while anything is queued or on its way, and never more than
    // kCreditClockEvery before the clock is read again.
    if (p->credit > 0 && p->rx_count == 0 && p->tx_count == 0 && !p->line_busy && !p->lost) {
        p->quiet = p->credit < kCreditClockEvery ? p->credit : kCreditClockEvery;
        g_idle_polls[p->id] = p->quiet;
    }
    throw_if_lost(*p, sending);

    if (stat) {
        stat->cbInQue = uint16_t(p->rx_count);
        stat->cbOutQue =
            uint16_t(p->tx_count + (flight > 0xFFFF - kMaxQueue ? 0xFFFF - kMaxQueue : flight));
        stat->fTxStalled =
            p->tx_blocked && p->tx_count > 0 &&
            platform::mono_ns() - p->tx_blocked_since >= int64_t(kStallNoticeSeconds) * 1000000000;
    }
    return 0;
}

}  // namespace
}  // namespace platform

// The inline part of GetCommError (comm.h) answers the polls on credit, for
// 100,000 of them come in a second. The credit stands for time already
// slept, and a fast caller spends it in a millisecond; a slow one would not
// see a byte until it is spent, so it is granted kCreditClockEvery polls at a
// time: then poll_port reads the clock and looks at the device again once
// kCreditLookNs have passed since the last look. A stop request is seen there.
int poll_comm(int16_t commid, COMSTAT* stat) {
    return platform::poll_port(platform::port_of(commid), stat);
}

int set_comm_key_ends_idle(int16_t commid, bool on) {
    platform::Port* p = platform::port_of(commid);
    if (!p) return kCommNotOpen;
    p->key_ends_idle = on;
    return 0;
}
