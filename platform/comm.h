// Communications driver: serial ports as the answering machine sees them.
//
// Principles of operation
// -----------------------
// A port is named "COMn" (n = 1, 2, ...). The device behind it is the path in
// the environment variable of the same name when that is set (COM3=/dev/ttyACM0),
// otherwise /dev/ttyS<n-1>. The environment only chooses which file is opened:
// the path is opened as it stands and never passed to a shell. A device that
// is the program's own console (its standard input, output or error, or its
// controlling terminal, /dev/tty) is refused.
//
// Every port has two queues of its own, fixed when it is opened (at most
// kMaxQueue bytes each): the receive queue, filled from the device, and the
// transmit queue, emptied into it. All device I/O is non-blocking; the only
// places that wait are the driver's own sleeps, described below, and each of
// them also wakes on a pending stop request (see signals.h).
//
// What an empty poll costs. Callers wait for the modem by polling
// GetCommError/ReadComm in a loop and count the polls that find nothing; the
// modem dialogue gives up after 100,000 of them in a row. A poll that made a
// system call would cost about a microsecond, so the limit would pass in a
// tenth of a second while burning a whole core. Instead one empty poll stands
// for kIdlePollNs (10 us) of wall-clock time, and the driver sleeps for it: on
// the second consecutive idle poll it waits in poll(2) for up to
// kIdleSleepMaxMs (one second), waking at once when a byte arrives, and
// charges the sleep by the time it lasted: the next idle polls, one per
// kIdlePollNs slept, are answered from memory, by GetCommError's inline part
// (no call, no system call: 100,000 of them cost well under a millisecond).
// The device is looked at again, without waiting, once a millisecond has
// passed since the last look, so a byte is seen at once even by a slow
// caller. So 100,000 empty polls last about one second, and an idle wait
// wakes about once a second. A poll that follows a write, or finds data,
// never sleeps, so sending is not slowed.
//
// Keys. The idle sleep also wakes when a key comes on the console (see
// console.h, key_watch_fd): the key is taken into the console's pending slot,
// so a caller that looks with kbhit() between its polls sees it at once. A
// caller that waits out an idle limit before it looks (the ring wait) would
// see it only at the end of that limit, up to a second later; on a port set
// with set_comm_key_ends_idle, a key makes the sleep stand for the whole of
// kIdleSleepMaxMs, which is a whole idle limit of polls, and the device is not
// looked at while those polls are answered (the modem's next bytes wait in
// the kernel), so that wait ends within milliseconds even when the modem keeps
// sending text that matches nothing. Elsewhere a key never shortens a wait
// for the modem.
//
// Transmit pacing. GetCommError reports in cbOutQue the bytes still in the
// driver's queue plus those still on their way out, once these are more than
// kLineFifo: what a UART's FIFO would hold (64 bytes, as USB serial adapters
// have). "On their way" is what the kernel reports (TIOCOUTQ), or, where it
// cannot tell (a pseudo-terminal always says 0), what the line rate allows
// since the bytes were written. So output goes at the configured rate on any
// device, a caller that waits for an empty queue never gets more than
// kLineFifo bytes (17 ms at 38,400 bit/s) ahead of the line, and the driver
// sleeps about once per half FIFO instead of once per byte (a sleep costs
// about 40 us of CPU: one per byte would be 14 % of a core). It wakes while
// half the FIFO is still to go, so a late wake-up does not leave the line
// idle. A peer that holds its side stopped (CTS off; on a pty, a stopped tty)
// makes writes fail with EAGAIN: they are waited out in poll(2) and retried;
// a byte is never dropped. When nothing has gone out for kStallNoticeSeconds,
// GetCommError says so in COMSTAT::fTxStalled, for the caller to tell the user.
//
// The modem going away. A hang-up or EIO on the device (the modem unplugged,
// its simulator ended) ends the line. Where the device reports the
// modem-status lines (TIOCMGET works: a real UART, most USB serial adapters;
// not a pseudo-terminal), DSR falling while the port is open, when it was up
// at open, ends it too: the modem was switched off. The lines are read at
// most every kStatusCheckMs while the driver is busy, and once per idle sleep
// (so within about a second) when it is idle. Carrier (DCD) is ignored.
//
// Failure contract
// ----------------
// BuildCommDCB, OpenComm and SetCommState return a negative CommError on
// failure (0 or the port identifier on success) and leave nothing open
// behind; after a refused OpenComm, errno holds the system's reason. Once a
// port is open, a line that goes away makes the next poll throw
// platform::LineLost (its text names the port, the device and why); a stop
// requested by a signal makes it throw platform::Stopped. Callers hold their
// resources in objects whose destructors release them, and the program entry
// catches both.
#pragma once

#include "platform/line_lost.h"

#include <cstddef>
#include <cstdint>

// Rate codes. BaudRate values below 0xFF00 are plain bit/s. 115,200 bit/s
// does not fit the 16-bit field as bit/s, and Windows 3.x gave it no code:
// CBR_115200 is this driver's own, in a gap of the code range the others
// leave free.
constexpr uint16_t CBR_110 = 0xFF10, CBR_300 = 0xFF11, CBR_600 = 0xFF12, CBR_1200 = 0xFF13,
                   CBR_2400 = 0xFF14, CBR_4800 = 0xFF15, CBR_9600 = 0xFF16, CBR_19200 = 0xFF18,
                   CBR_38400 = 0xFF1B, CBR_115200 = 0xFF1C;

// Parity and stop-bit codes of the DCB.
constexpr uint8_t NOPARITY = 0, ODDPARITY = 1, EVENPARITY = 2, MARKPARITY = 3, SPACEPARITY = 4;
constexpr uint8_t ONESTOPBIT = 0, ONE5STOPBITS = 1, TWOSTOPBITS = 2;

// Why a set-up call failed; each refusal has its own value.
enum CommError : int {
    kCommBadDefinition = -1,   // definition text or device name not understood
    kCommInUse = -2,           // held by another program (flock, TIOCEXCL, EBUSY)
    kCommNoDevice = -3,        // no such device
    kCommNoPermission = -4,    // not allowed to open the device
    kCommNotTerminal = -5,     // the device is not a serial port or terminal (a file, a directory)
    kCommBadSettings = -6,     // rate or framing the device cannot take
    kCommNotOpen = -7,         // identifier names no open port
    kCommTooMany = -8,         // every port slot is in use
    kCommOpenFailed = -9,      // any other reason the open failed (see errno)
    kCommIsConsole = -10,      // the device is the program's own console
    kCommRestoreFailed = -11,  // CloseComm: the settings found at open could not be put back
    kCommNoModemLines = -12,   // EscapeCommFunction: the device has no modem-control lines
};

// Port settings. Receive flow control is RTS, raised and dropped by the
// kernel at its own buffer levels: termios has no thresholds to set.
struct DCB {
    int16_t Id = 0;         // port the record applies to
    uint16_t BaudRate = 0;  // bit/s, or a CBR_ code
    uint8_t ByteSize = 8;   // 5 to 8 data bits
    uint8_t Parity = NOPARITY;
    uint8_t StopBits = ONESTOPBIT;
    unsigned fBinary : 1;       // binary mode (the only mode this driver has)
    unsigned fOutxCtsFlow : 1;  // transmit waits while CTS is off
    unsigned fRtsflow : 1;      // RTS holds the peer back when receiving backs up
    unsigned fOutX : 1;         // XON/XOFF on transmit
    unsigned fInX : 1;          // XON/XOFF on receive
    unsigned fNull : 1;         // discard received NUL bytes
    unsigned fChEvt : 1;        // event character (not supported; must be 0)

    DCB() : fBinary(1), fOutxCtsFlow(0), fRtsflow(0), fOutX(0), fInX(0), fNull(0), fChEvt(0) {}
};

// Queue counts and transmit state, filled by GetCommError.
struct COMSTAT {
    uint16_t cbInQue = 0;     // bytes waiting in the receive queue
    uint16_t cbOutQue = 0;    // bytes not yet sent
    bool fTxStalled = false;  // nothing has gone out for kStallNoticeSeconds (CTS held off?)
};

constexpr int kMaxQueue = 1024;
constexpr long kIdlePollNs = 10000;
constexpr int kIdleSleepMaxMs = 1000;
constexpr int kStallNoticeSeconds = 5;
constexpr int kLineFifo = 64;
constexpr int kStatusCheckMs = 100;

// Fills *dcb from text such as "COM3:24,n,8,1": port, rate (bit/s, or the
// two-digit short form: 24 is 2400, 11 is 110; only the rates SetCommState
// can set), parity n/e/o/m/s, data bits 5-8, stop bits 1, 1.5 or 2. The
// "COMn:" prefix may be left out. Returns 0, or kCommBadDefinition for text it
// cannot parse (*dcb then untouched).
int BuildCommDCB(const char* def, DCB* dcb);

// The device path that OpenComm(name) opens, into path[0..size). Returns 0,
// kCommBadDefinition for a name that is not COMn, or kCommNoDevice when the
// path does not fit.
int comm_device_path(const char* name, char* path, size_t size);

// Opens "COMn" with the given queue sizes (capped at kMaxQueue). Returns the
// port identifier (always > 0; every call below takes it as the signed
// 16-bit commid, as every layer above holds it) or a negative CommError.
int OpenComm(const char* name, uint16_t cbInQueue, uint16_t cbOutQueue);

// The name ("COM3") and device path of an open port, valid until it is
// closed. Returns 0 or kCommNotOpen.
int get_comm_device(int16_t commid, const char** name, const char** path);

// Applies *dcb to the port dcb->Id: raw, binary, the rate, framing and flow
// control of the record, carrier ignored (CLOCAL, no HUPCL).
// Returns 0 or a negative CommError.
int SetCommState(const DCB* dcb);

// Moves data between the device and the queues, fills *stat, and returns the
// line error bits: always 0, since the receive queue never overflows (reading
// from the device stops instead) and framing errors are not reported. Throws
// LineLost or Stopped (see above).
int GetCommError(int16_t commid, COMSTAT* stat);

// GetCommError's work, for every poll its inline part below cannot answer.
int poll_comm(int16_t commid, COMSTAT* stat);

namespace platform {

constexpr int kCommPorts = 4;

// Per port identifier, how many polls may still be answered "nothing
// waiting, nothing to send" from the credit of the last idle sleep without
// the driver looking (see "What an empty poll costs"). Inline, such a poll
// costs no call: 100,000 of them come in a second. Only the driver writes it.
extern long g_idle_polls[kCommPorts + 1];

}  // namespace platform

inline int GetCommError(int16_t commid, COMSTAT* stat) {
    if (commid >= 1 && commid <= platform::kCommPorts && platform::g_idle_polls[commid] > 0) {
        --platform::g_idle_polls[commid];
        if (stat) *stat = COMSTAT();
        return 0;
    }
    return poll_comm(commid, stat);
}

// Whether a key on the console ends the port's idle waits at once (see
// "Keys" above); off when the port is opened. Returns 0 or kCommNotOpen.
int set_comm_key_ends_idle(int16_t commid, bool on);

// EscapeCommFunction's functions: the DTR line up or down.
constexpr int SETDTR = 5, CLRDTR = 6;

// Raises (SETDTR) or drops (CLRDTR) the port's DTR line. A modem that sees
// DTR fall goes back to command state and on hook (the usual &D2). While DTR
// is down, DSR is not watched (a modem may drop it in turn); raising DTR
// watches it again as at open. Returns 0, kCommNotOpen, kCommBadDefinition
// for another function, or kCommNoModemLines where the device has no such
// line (a pseudo-terminal).
int EscapeCommFunction(int16_t commid, int function);

// Take up to n bytes from the receive queue / add up to n bytes to the
// transmit queue. Return the count moved, or a negative CommError. WriteComm
// waits for room rather than drop a byte.
int ReadComm(int16_t commid, void* buf, int n);
int WriteComm(int16_t commid, const void* buf, int n);

// Restores the device's previous settings, releases exclusive access and
// closes it, all of it whatever fails. Returns 0, kCommNotOpen, or
// kCommRestoreFailed when the settings could not be put back on a line that
// is still there (on a line that went away there is nothing to restore).
int CloseComm(int16_t commid);
