// SetCommState: the settings record carried over to termios.
#include "platform/comm.h"
#include "platform/comm_port.h"
#include "platform/line_rates.h"

#include <termios.h>

namespace {

bool valid_record(const DCB& dcb) {
    return dcb.ByteSize >= 5 && dcb.ByteSize <= 8 && dcb.Parity <= SPACEPARITY &&
           dcb.StopBits <= TWOSTOPBITS && !dcb.fChEvt && dcb.fBinary;
}

void set_framing(termios& t, const DCB& dcb) {
    t.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
    static const tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    t.c_cflag |= kSizes[dcb.ByteSize - 5];
    static const tcflag_t kParities[] = {
        0,                         // NOPARITY
        PARENB | PARODD,           // ODDPARITY
        PARENB,                    // EVENPARITY
        PARENB | PARODD | CMSPAR,  // MARKPARITY
        PARENB | CMSPAR,           // SPACEPARITY
    };
    t.c_cflag |= kParities[dcb.Parity];
    if (dcb.Parity != NOPARITY) t.c_iflag |= INPCK;
    // Linux has no 1.5 stop bits; the UART uses 1.5 for 5-bit bytes with CSTOPB.
    if (dcb.StopBits != ONESTOPBIT) t.c_cflag |= CSTOPB;
}

void set_flow_control(termios& t, const DCB& dcb) {
    t.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY);
    if (dcb.fOutX) t.c_iflag |= IXON;
    if (dcb.fInX) t.c_iflag |= IXOFF;
    // Termios has one switch for both halves of hardware flow control.
    t.c_cflag &= ~tcflag_t(CRTSCTS);
    if (dcb.fOutxCtsFlow || dcb.fRtsflow) t.c_cflag |= CRTSCTS;
}

// Bits on the line for one byte: start, data, parity, stop (1.5 counts as 2).
unsigned bits_per_byte(const DCB& dcb) {
    return 1u + dcb.ByteSize + (dcb.Parity != NOPARITY) + (dcb.StopBits != ONESTOPBIT ? 2u : 1u);
}

}  // namespace

int SetCommState(const DCB* dcb) {
    if (!dcb) return kCommBadSettings;
    platform::Port* p = platform::port_of(dcb->Id);
    if (!p) return kCommNotOpen;
    const platform::LineRate* rate = platform::rate_of_record(dcb->BaudRate);
    if (!rate || !valid_record(*dcb)) return kCommBadSettings;

    termios t = p->saved;
    cfmakeraw(&t);  // no echo, no signals, no CR/NL translation, 8 bits clean
    t.c_iflag &= ~tcflag_t(INPCK | ISTRIP);
    set_framing(t, *dcb);
    set_flow_control(t, *dcb);
    // Ignore carrier so a dropped DCD can neither hang up nor block the port;
    // no HUPCL, so closing the port does not drop DTR in the middle of a call.
    t.c_cflag &= ~tcflag_t(HUPCL);
    t.c_cflag |= CLOCAL | CREAD;
    // VMIN 1 rather than 0: with O_NONBLOCK an empty queue then reads as
    // EAGAIN, and a read of 0 can only mean that the line was hung up.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, rate->speed);
    cfsetospeed(&t, rate->speed);
    if (tcsetattr(p->fd, TCSANOW, &t) < 0) return kCommBadSettings;
    // tcsetattr succeeds when the device took any of it: check what it took.
    termios check;
    if (tcgetattr(p->fd, &check) < 0 || cfgetospeed(&check) != rate->speed ||
        (check.c_cflag & CSIZE) != (t.c_cflag & CSIZE))
        return kCommBadSettings;

    p->byte_ns = int64_t(bits_per_byte(*dcb)) * 1000000000 / rate->bits;
    p->strip_nul = dcb->fNull;
    return 0;
}
