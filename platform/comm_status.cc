// The modem-status lines: DSR falling while the port is open is the modem
// being switched off (see comm.h, "The modem going away"); DTR, the one line
// of ours that a modem listens to.
#include "platform/comm_port.h"
#include "platform/comm_status_seam.h"

#include <sys/ioctl.h>

namespace platform {
namespace {

int read_with_ioctl(int fd, int* bits) { return ioctl(fd, TIOCMGET, bits) < 0 ? -1 : 0; }

ModemStatusReader g_reader = read_with_ioctl;

}  // namespace

void set_modem_status_reader(ModemStatusReader reader) {
    g_reader = reader ? reader : read_with_ioctl;
}

// A modem that was off at open (DSR down) is not watched: what is noticed is
// a modem that goes away, and one that was never there shows in its silence.
void start_status_watch(Port& p) {
    int bits = 0;
    p.watch_dsr = g_reader(p.fd, &bits) == 0 && (bits & TIOCM_DSR);
    p.status_read_ns = mono_ns();
}

void check_status(Port& p, int64_t now) {
    if (!p.watch_dsr || p.lost || now - p.status_read_ns < int64_t(kStatusCheckMs) * 1000000)
        return;
    p.status_read_ns = now;
    int bits = 0;
    if (g_reader(p.fd, &bits) == 0 && !(bits & TIOCM_DSR))
        mark_lost(p, "the modem dropped DSR (switched off?)");
}

}  // namespace platform

int EscapeCommFunction(int16_t commid, int function) {
    platform::Port* p = platform::port_of(commid);
    if (!p) return kCommNotOpen;
    if (function != SETDTR && function != CLRDTR) return kCommBadDefinition;
    int dtr = TIOCM_DTR;
    if (ioctl(p->fd, function == SETDTR ? TIOCMBIS : TIOCMBIC, &dtr) < 0) return kCommNoModemLines;
    if (function == CLRDTR)
        p->watch_dsr = false;
    else
        platform::start_status_watch(*p);
    return 0;
}
