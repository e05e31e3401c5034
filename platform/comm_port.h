// The driver's own record of an open port, shared by the files of the
// communications driver (comm_*.cc) and by no one else.
#pragma once

#include "platform/comm.h"

#include <limits.h>
#include <termios.h>
#include <cstdint>

namespace platform {

constexpr int kMaxPorts = kCommPorts;

struct Port {
    bool open = false;
    int16_t id = 0;  // the port identifier, index + 1
    int fd = -1;
    char name[8] = {};         // "COMn"
    char path[PATH_MAX] = {};  // the device path, for messages
    termios saved{};           // settings found at open, restored at close

    uint8_t rx[kMaxQueue];
    int rx_size = kMaxQueue, rx_head = 0, rx_count = 0;
    uint8_t tx[kMaxQueue];
    int tx_size = kMaxQueue, tx_head = 0, tx_count = 0;
    bool strip_nul = false;

    // Transmit pacing (comm_poll.cc).
    int64_t byte_ns = 0;           // time one byte takes on the line; set by SetCommState
    bool kernel_may_hold = false;  // written since TIOCOUTQ last read 0
    int64_t line_free_ns = 0;      // when the bytes handed over so far have left, at the line rate
    bool line_busy = false;        // written since the line was last seen empty
    bool wrote_since_poll = false;
    int64_t tx_blocked_since = 0;  // when output last stopped moving
    bool tx_blocked = false;

    // Idle polls (comm_poll.cc).
    bool idle_before = false;    // the previous poll found nothing to do
    long credit = 0;             // idle polls still covered by the last sleep
    long quiet = 0;              // of those, granted to GetCommError's inline part (g_idle_polls)
    int64_t looked_ns = 0;       // when the device was last looked at
    bool key_ends_idle = false;  // set_comm_key_ends_idle
    bool key_credit = false;     // the credit stands for a key: the device is not looked at

    // The modem-status lines, where the device has them (comm_status.cc).
    bool watch_dsr = false;      // DSR was up at open: its fall means the modem went away
    int64_t status_read_ns = 0;  // when the lines were last read

    bool lost = false;  // the line went away; reported once the queue is read
    char lost_why[96] = {};
};

extern Port g_ports[kMaxPorts];

// The port an identifier names, or null when it names no open port. Inline:
// every poll starts here.
inline Port* port_of(int16_t commid) {
    if (commid < 1 || commid > kMaxPorts) return nullptr;
    Port* p = &g_ports[commid - 1];
    return p->open ? p : nullptr;
}
// Takes back the polls granted to GetCommError's inline part: those it
// answered are charged to the credit.
inline void take_back_idle_polls(Port& p) {
    p.credit -= p.quiet - g_idle_polls[p.id];
    p.quiet = 0;
    g_idle_polls[p.id] = 0;
}

// A free slot and its identifier (never 0), or null when all are in use.
Port* free_port(int16_t* commid);

int64_t mono_ns();

// Parses "COMn" (n from 1 to 999, no leading zero).
bool parse_port_name(const char* name, int* number);

// Device transfer (comm_io.cc). A dead line is remembered with mark_lost and
// reported by throw_if_lost: to a receiver only once the bytes that came
// before it have been taken from the receive queue, to a sender at once.
void mark_lost(Port& p, const char* why);
void throw_if_lost(const Port& p, bool sending);
int fill_rx(Port& p);   // reads what the device has; returns the bytes taken
int flush_tx(Port& p);  // hands queued bytes to the device; returns the bytes that went

// The modem-status lines (comm_status.cc): reads them at open, and while
// the port is open notices DSR falling.
void start_status_watch(Port& p);
void check_status(Port& p, int64_t now);

}  // namespace platform
