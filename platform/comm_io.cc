// The driver's port table and its transfers between the device and the
// queues: ReadComm and WriteComm on the caller's side, fill_rx and flush_tx on
// the device's.
#include "platform/comm.h"
#include "platform/comm_port.h"
#include "platform/signals.h"

#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace platform {

Port g_ports[kMaxPorts];
long g_idle_polls[kCommPorts + 1];

namespace {

const char* kHungUp = "the line was hung up";

}  // namespace

Port* free_port(int16_t* commid) {
    for (int i = 0; i < kMaxPorts; ++i) {
        if (!g_ports[i].open) {
            *commid = int16_t(i + 1);  // never 0: 0 means failure to the caller
            g_idle_polls[*commid] = 0;
            return &g_ports[i];
        }
    }
    return nullptr;
}

int64_t mono_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// What was still to be sent is dropped: there is nobody to send it to.
void mark_lost(Port& p, const char* why) {
    if (!p.lost) {
        p.lost = true;
        std::snprintf(p.lost_why, sizeof p.lost_why, "%s", why);
    }
    p.tx_count = 0;
    p.kernel_may_hold = false;
    take_back_idle_polls(p);
    p.credit = 0;
}

void throw_if_lost(const Port& p, bool sending) {
    if (!p.lost || (p.rx_count > 0 && !sending)) return;
    char text[sizeof p.name + sizeof p.path + sizeof p.lost_why + 8];
    std::snprintf(text, sizeof text, "%s (%s): %s", p.name, p.path, p.lost_why);
    throw LineLost(text);
}

int fill_rx(Port& p) {
    int taken = 0;
    while (!p.lost && p.rx_count < p.rx_size) {
        int tail = (p.rx_head + p.rx_count) % p.rx_size;
        int room = (tail >= p.rx_head) ? p.rx_size - tail : p.rx_head - tail;
        if (room > p.rx_size - p.rx_count) room = p.rx_size - p.rx_count;
        ssize_t n = read(p.fd, p.rx + tail, size_t(room));
        if (n > 0) {
            if (p.strip_nul) {
                // Compact the new bytes in place, dropping NULs.
                ssize_t w = 0;
                for (ssize_t i = 0; i < n; ++i)
                    if (p.rx[tail + i] != 0) p.rx[tail + w++] = p.rx[tail + i];
                n = w;
            }
            p.rx_count += int(n);
            taken += int(n);
            continue;
        }
        // With VMIN 1 and O_NONBLOCK an empty line gives EAGAIN; 0 is a hang-up.
        if (n == 0) {
            mark_lost(p, kHungUp);
            break;
        }
        if (errno == EINTR) {
            check_stop();
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        mark_lost(p, errno == EIO ? kHungUp : std::strerror(errno));
    }
    return taken;
}

int flush_tx(Port& p) {
    int sent = 0;
    while (!p.lost && p.tx_count > 0) {
        int chunk = p.tx_count;
        if (p.tx_head + chunk > p.tx_size) chunk = p.tx_size - p.tx_head;
        ssize_t n = write(p.fd, p.tx + p.tx_head, size_t(chunk));
        if (n > 0) {
            p.tx_head = (p.tx_head + int(n)) % p.tx_size;
            p.tx_count -= int(n);
            sent += int(n);
            p.kernel_may_hold = true;
            p.line_busy = true;
            int64_t now = mono_ns();
            p.line_free_ns = (p.line_free_ns > now ? p.line_free_ns : now) + int64_t(n) * p.byte_ns;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            check_stop();
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        mark_lost(p, (n == 0 || errno == EIO) ? kHungUp : std::strerror(errno));
    }
    if (sent > 0) p.tx_blocked = false;
    return sent;
}

}  // namespace platform

int ReadComm(int16_t commid, void* buf, int n) {
    platform::Port* p = platform::port_of(commid);
    if (!p) return kCommNotOpen;
    uint8_t* out = static_cast<uint8_t*>(buf);
    int got = 0;
    while (got < n && p->rx_count > 0) {
        out[got++] = p->rx[p->rx_head];
        p->rx_head = (p->rx_head + 1) % p->rx_size;
        --p->rx_count;
    }
    return got;
}

int WriteComm(int16_t commid, const void* buf, int n) {
    platform::Port* p = platform::port_of(commid);
    if (!p) return kCommNotOpen;
    platform::throw_if_lost(*p, true);
    const uint8_t* in = static_cast<const uint8_t*>(buf);
    int put = 0;
    while (put < n) {
        if (p->tx_count == p->tx_size) {
            // Full: wait for the device rather than drop anything.
            COMSTAT ignored;
            GetCommError(commid, &ignored);
            continue;
        }
        p->tx[(p->tx_head + p->tx_count) % p->tx_size] = in[put++];
        ++p->tx_count;
    }
    p->wrote_since_poll = true;
    platform::take_back_idle_polls(*p);  // the next poll paces what was written
    platform::flush_tx(*p);
    return put;
}
