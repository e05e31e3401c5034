// Communications driver over termios. See comm.h for the principles.
#include "platform/comm.h"

#include "platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>

namespace {

constexpr int kMaxPorts = 4;
constexpr long kStallWaitMs = 100;

struct Port {
    bool open = false;
    int fd = -1;
    char name[8] = {};    // "COMn"
    char path[256] = {};  // device path, for messages
    termios saved{};      // settings found at open, restored at close
    unsigned bits_per_byte = 10;
    bool strip_nul = false;

    uint8_t rx[kMaxQueue];
    int rx_size = kMaxQueue, rx_head = 0, rx_count = 0;
    uint8_t tx[kMaxQueue];
    int tx_size = kMaxQueue, tx_head = 0, tx_count = 0;

    bool kernel_may_hold = false;  // written since TIOCOUTQ last read 0
    int64_t byte_ns = 260417;      // time one byte takes on the line (38,400 bit/s, 8N1)
    int64_t line_free_ns = 0;      // when the bytes handed over so far have left, at the line rate
    bool line_busy = false;        // written since the line was last seen empty
    bool idle_before = false;      // the previous poll found nothing to do
    bool wrote_since_poll = false;
    int credit = 0;                // idle polls still covered by the last sleep
    int64_t tx_blocked_since = 0;  // when output last stopped moving
    bool tx_blocked = false;
    bool stall_noticed = false;
    bool lost = false;  // the line went away; reported once the queue is read
    char lost_why[96] = {};
};

Port g_ports[kMaxPorts];

Port* port_of(int commid) {
    if (commid < 1 || commid > kMaxPorts) return nullptr;
    Port* p = &g_ports[commid - 1];
    return p->open ? p : nullptr;
}

int64_t mono_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// A dead line is reported to a receiver only once the bytes that came before
// it have been taken from the receive queue, so nothing the modem sent is
// lost; to a sender at once, since nothing it sends can arrive. What was still
// to be sent is dropped: there is nobody to send it to.
void mark_lost(Port& p, const char* why) {
    if (!p.lost) {
        p.lost = true;
        std::snprintf(p.lost_why, sizeof p.lost_why, "%s", why);
    }
    p.tx_count = 0;
    p.kernel_may_hold = false;
}

void throw_if_lost(const Port& p, bool sending) {
    if (!p.lost || (p.rx_count > 0 && !sending)) return;
    char text[400];
    std::snprintf(text, sizeof text, "%s (%s): %s", p.name, p.path, p.lost_why);
    throw platform::LineLost(text);
}

// Reads what the device has into the receive queue, up to its free space.
// Returns the number of bytes taken.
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
            mark_lost(p, "the line was hung up");
            break;
        }
        if (errno == EINTR) {
            platform::check_stop();
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        mark_lost(p, errno == EIO ? "the line was hung up" : std::strerror(errno));
    }
    return taken;
}

// Hands queued bytes to the kernel. Returns the number that went.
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
            platform::check_stop();
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        mark_lost(p, (n == 0 || errno == EIO) ? "the line was hung up" : std::strerror(errno));
    }
    return sent;
}

// Waits up to timeout for the device to become readable (when the receive
// queue has room) or writable (when want_out). A hang-up is reported by the
// read that follows.
short wait_device(Port& p, bool want_out, const timespec& timeout) {
    pollfd pfd{p.fd, 0, 0};
    if (p.rx_count < p.rx_size) pfd.events |= POLLIN;
    if (want_out) pfd.events |= POLLOUT;
    int r = ppoll(&pfd, 1, &timeout, nullptr);
    platform::check_stop();
    if (r > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL))) {
        // Take what came before the hang-up, then remember it.
        if (!(pfd.revents & POLLNVAL)) fill_rx(p);
        mark_lost(p, "the line was hung up");
    }
    return r > 0 ? pfd.revents : 0;
}

void note_stall(Port& p) {
    if (!p.tx_blocked) {
        p.tx_blocked = true;
        p.tx_blocked_since = mono_ns();
        return;
    }
    if (!p.stall_noticed &&
        mono_ns() - p.tx_blocked_since >= int64_t(kStallNoticeSeconds) * 1000000000) {
        p.stall_noticed = true;
        std::cout << "Waiting for the modem on " << p.name
                  << " to take data: nothing has gone out for " << kStallNoticeSeconds
                  << " seconds (is it holding CTS off?)" << std::endl;
    }
}

void note_progress(Port& p) {
    p.tx_blocked = false;
    p.stall_noticed = false;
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
    int by_rate = ahead > 0 ? int((ahead + p.byte_ns - 1) / p.byte_ns) : 0;
    return kernel > by_rate ? kernel : by_rate;
}

long speed_bits(speed_t s) {
    switch (s) {
        case B300: return 300;
        case B1200: return 1200;
        case B2400: return 2400;
        case B4800: return 4800;
        case B9600: return 9600;
        case B19200: return 19200;
        case B57600: return 57600;
        case B115200: return 115200;
        default: return 38400;
    }
}

bool parse_port_name(const char* name, int* number) {
    if (std::strncmp(name, "COM", 3) != 0) return false;
    const char* d = name + 3;
    if (*d < '1' || *d > '9') return false;
    int n = 0;
    for (; *d; ++d) {
        if (*d < '0' || *d > '9' || n > 99) return false;
        n = n * 10 + (*d - '0');
    }
    *number = n;
    return true;
}

int refusal_for(int err) {
    switch (err) {
        case ENOENT:
        case ENXIO:
        case ENODEV:
        case ENOTDIR: return kCommNoDevice;
        case EACCES:
        case EPERM:
        case EROFS: return kCommNoPermission;
        case EBUSY:
        case EWOULDBLOCK: return kCommInUse;
        case ENOTTY: return kCommNotTerminal;
        default: return kCommOpenFailed;
    }
}

}  // namespace

int BuildCommDCB(const char* def, DCB* dcb) {
    if (!def || !dcb) return kCommBadDefinition;
    const char* s = def;
    if (std::strncmp(s, "COM", 3) == 0) {
        const char* colon = std::strchr(s, ':');
        if (!colon) return kCommBadDefinition;
        char name[16];
        size_t len = size_t(colon - s);
        if (len >= sizeof name) return kCommBadDefinition;
        std::memcpy(name, s, len);
        name[len] = '\0';
        int number;
        if (!parse_port_name(name, &number)) return kCommBadDefinition;
        s = colon + 1;
    }
    // rate
    char* end;
    long rate = std::strtol(s, &end, 10);
    if (end == s || *end != ',' || rate <= 0) return kCommBadDefinition;
    if (end - s <= 2) rate *= (rate == 11) ? 10 : 100;  // 11 is 110, 24 is 2400
    if (rate > 0xFEFF) return kCommBadDefinition;
    s = end + 1;
    uint8_t parity;
    switch (*s) {
        case 'n':
        case 'N': parity = NOPARITY; break;
        case 'e':
        case 'E': parity = EVENPARITY; break;
        case 'o':
        case 'O': parity = ODDPARITY; break;
        case 'm':
        case 'M': parity = MARKPARITY; break;
        case 's':
        case 'S': parity = SPACEPARITY; break;
        default: return kCommBadDefinition;
    }
    if (s[1] != ',') return kCommBadDefinition;
    s += 2;
    if (*s < '5' || *s > '8' || s[1] != ',') return kCommBadDefinition;
    uint8_t bytesize = uint8_t(*s - '0');
    s += 2;
    uint8_t stop;
    if (std::strcmp(s, "1") == 0)
        stop = ONESTOPBIT;
    else if (std::strcmp(s, "1.5") == 0)
        stop = ONE5STOPBITS;
    else if (std::strcmp(s, "2") == 0)
        stop = TWOSTOPBITS;
    else
        return kCommBadDefinition;

    *dcb = DCB();
    dcb->BaudRate = uint16_t(rate);
    dcb->Parity = parity;
    dcb->ByteSize = bytesize;
    dcb->StopBits = stop;
    return 0;
}

int OpenComm(const char* name, uint16_t cbInQueue, uint16_t cbOutQueue) {
    int number;
    if (!name || !parse_port_name(name, &number)) return kCommBadDefinition;
    Port* slot = nullptr;
    int id = 0;
    for (int i = 0; i < kMaxPorts; ++i) {
        if (!g_ports[i].open) {
            slot = &g_ports[i];
            id = i + 1;  // never 0: 0 means failure to the caller
            break;
        }
    }
    if (!slot) return kCommTooMany;

    char path[256];
    const char* env = std::getenv(name);
    if (env && *env) {
        if (std::strlen(env) >= sizeof path) return kCommNoDevice;
        std::strcpy(path, env);
    } else {
        std::snprintf(path, sizeof path, "/dev/ttyS%d", number - 1);
    }

    // No controlling tty, not inherited by children, and non-blocking so that
    // the open does not wait for carrier and no later call can block.
    int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return refusal_for(errno);
    if (!isatty(fd)) {
        close(fd);
        return kCommNotTerminal;
    }
    // Two locks: flock keeps out programs that follow the convention (another
    // answer, minicom, picocom -l); TIOCEXCL makes the kernel refuse further
    // opens of the tty by anyone but root. Neither disturbs the holder.
    if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
        int e = errno;
        close(fd);
        return e == EWOULDBLOCK ? kCommInUse : kCommOpenFailed;
    }
    termios saved;
    if (tcgetattr(fd, &saved) < 0) {
        close(fd);
        return kCommNotTerminal;
    }
    if (ioctl(fd, TIOCEXCL) < 0) {
        close(fd);
        return kCommOpenFailed;
    }

    *slot = Port();
    slot->fd = fd;
    slot->saved = saved;
    std::snprintf(slot->name, sizeof slot->name, "%s", name);
    std::snprintf(slot->path, sizeof slot->path, "%s", path);
    slot->rx_size = (cbInQueue == 0 || cbInQueue > kMaxQueue) ? kMaxQueue : cbInQueue;
    slot->tx_size = (cbOutQueue == 0 || cbOutQueue > kMaxQueue) ? kMaxQueue : cbOutQueue;
    slot->open = true;
    platform::keep_for_crash(fd, saved);
    return id;
}

int SetCommState(const DCB* dcb) {
    if (!dcb) return kCommBadSettings;
    Port* p = port_of(dcb->Id);
    if (!p) return kCommNotOpen;

    speed_t speed;
    unsigned rate = dcb->BaudRate == CBR_38400 ? 38400u : dcb->BaudRate;
    switch (rate) {
        case 300: speed = B300; break;
        case 1200: speed = B1200; break;
        case 2400: speed = B2400; break;
        case 4800: speed = B4800; break;
        case 9600: speed = B9600; break;
        case 19200: speed = B19200; break;
        case 38400: speed = B38400; break;
        case 57600: speed = B57600; break;
        default: return kCommBadSettings;
    }
    if (dcb->ByteSize < 5 || dcb->ByteSize > 8 || dcb->Parity > SPACEPARITY ||
        dcb->StopBits > TWOSTOPBITS || dcb->fChEvt || !dcb->fBinary)
        return kCommBadSettings;

    termios t = p->saved;
    cfmakeraw(&t);  // no echo, no signals, no CR/NL translation, 8 bits clean
    t.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY | INPCK | ISTRIP);
    if (dcb->fOutX) t.c_iflag |= IXON;
    if (dcb->fInX) t.c_iflag |= IXOFF;
    t.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | HUPCL);
    static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    t.c_cflag |= sizes[dcb->ByteSize - 5];
    switch (dcb->Parity) {
        case ODDPARITY: t.c_cflag |= PARENB | PARODD; break;
        case EVENPARITY: t.c_cflag |= PARENB; break;
        case MARKPARITY: t.c_cflag |= PARENB | PARODD | CMSPAR; break;
        case SPACEPARITY: t.c_cflag |= PARENB | CMSPAR; break;
        default: break;
    }
    if (dcb->Parity != NOPARITY) t.c_iflag |= INPCK;
    // Linux has no 1.5 stop bits; the UART uses 1.5 for 5-bit bytes with CSTOPB.
    if (dcb->StopBits != ONESTOPBIT) t.c_cflag |= CSTOPB;
    // Termios has one switch for both halves of hardware flow control.
    if (dcb->fOutxCtsFlow || dcb->fRtsflow) t.c_cflag |= CRTSCTS;
    // Ignore carrier so a dropped DCD can neither hang up nor block the port;
    // no HUPCL, so closing the port does not drop DTR in the middle of a call.
    t.c_cflag |= CLOCAL | CREAD;
    // VMIN 1 rather than 0: with O_NONBLOCK an empty queue then reads as
    // EAGAIN, and a read of 0 can only mean that the line was hung up.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    if (tcsetattr(p->fd, TCSANOW, &t) < 0) return kCommBadSettings;
    termios check;
    if (tcgetattr(p->fd, &check) < 0 || cfgetospeed(&check) != speed ||
        (check.c_cflag & CSIZE) != (t.c_cflag & CSIZE))
        return kCommBadSettings;

    p->bits_per_byte =
        1u + dcb->ByteSize + (dcb->Parity != NOPARITY) + (dcb->StopBits != ONESTOPBIT ? 2u : 1u);
    p->byte_ns = int64_t(p->bits_per_byte) * 1000000000 / speed_bits(speed);
    p->strip_nul = dcb->fNull;
    return 0;
}

int GetCommError(int commid, COMSTAT* stat) {
    platform::check_stop();
    Port* p = port_of(commid);
    if (!p) return kCommNotOpen;

    const bool sending = p->wrote_since_poll;
    bool moved = sending;
    p->wrote_since_poll = false;

    if (p->tx_count > 0) {
        if (flush_tx(*p) > 0) {
            moved = true;
            note_progress(*p);
        }
        if (p->tx_count > 0) {
            // The device takes no more for now (CTS off, a stopped pty): wait
            // for room, and take any input that comes meanwhile. Room wakes
            // the wait at once, so it can be long: a stalled modem costs a
            // few wake-ups a second.
            note_stall(*p);
            timespec wait{0, kStallWaitMs * 1000000L};
            short ready = wait_device(*p, true, wait);
            if (ready & POLLIN) fill_rx(*p);
            if ((ready & POLLOUT) && flush_tx(*p) > 0) {
                moved = true;
                note_progress(*p);
            }
        }
    }

    int flight = 0;
    if (p->tx_count == 0 && !p->lost && p->line_busy) {
        flight = in_flight(*p, mono_ns());
        if (flight > kLineFifo) {
            // More on its way than a UART's FIFO holds: sleep until about half
            // of it is left, rather than spin on the count. Waking before the
            // FIFO runs dry keeps the line busy even when the wake-up is late.
            moved = true;
            int64_t ns = int64_t(flight - kLineFifo / 2) * p->byte_ns;
            if (ns > kSliceMs * 1000000L) ns = kSliceMs * 1000000L;
            timespec t{0, long(ns)};
            wait_device(*p, false, t);
            fill_rx(*p);
            flight = in_flight(*p, mono_ns());
        }
        // Once everything is out, idle polls need not look at the clock.
        if (flight == 0) p->line_busy = false;
        if (flight <= kLineFifo) flight = 0;
    }

    if (p->rx_count == 0) {
        if (p->credit > 0 && !moved) {
            --p->credit;  // answered from memory: see "What an empty poll costs"
        } else if (moved || !p->idle_before) {
            p->credit = 0;
            fill_rx(*p);
        } else {
            timespec slice{0, kSliceMs * 1000000L};
            wait_device(*p, false, slice);
            if (fill_rx(*p) == 0) p->credit = kPollsPerSlice - 1;
        }
    }
    p->idle_before = (p->rx_count == 0 && !moved);
    if (p->rx_count > 0) p->credit = 0;
    throw_if_lost(*p, sending);

    if (stat) {
        stat->cbInQue = uint16_t(p->rx_count);
        stat->cbOutQue =
            uint16_t(p->tx_count + (flight > 0xFFFF - kMaxQueue ? 0xFFFF - kMaxQueue : flight));
    }
    return 0;
}

int ReadComm(int commid, void* buf, int n) {
    Port* p = port_of(commid);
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

int WriteComm(int commid, const void* buf, int n) {
    Port* p = port_of(commid);
    if (!p) return kCommNotOpen;
    throw_if_lost(*p, true);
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
    if (flush_tx(*p) > 0) note_progress(*p);
    return put;
}

int CloseComm(int commid) {
    Port* p = port_of(commid);
    if (!p) return kCommNotOpen;
    // Whatever the modem did not take by now is not waited for: the call is
    // over. Restore what we found, then let go of both locks.
    tcsetattr(p->fd, TCSANOW, &p->saved);
    platform::forget_for_crash(p->fd);
    ioctl(p->fd, TIOCNXCL);
    flock(p->fd, LOCK_UN);
    close(p->fd);
    p->open = false;
    p->fd = -1;
    return 0;
}
