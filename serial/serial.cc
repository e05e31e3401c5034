#include "serial/serial.h"

#include "platform/comm.h"
#include "serial/port_errors.h"

#include <limits.h>
#include <stdlib.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

const size_t kBytesInFlight = kLineFifo;
const uint16_t kBaudRate38400 = CBR_38400;
const uint16_t kBaudRate115200 = CBR_115200;

namespace {

// A byte put back per port identifier (put_back).
struct Held {
    bool held = false;
    char byte = 0;
};
Held g_held[8];

Held* held_of(int16_t commid) {
    return commid > 0 && size_t(commid) < sizeof g_held / sizeof g_held[0] ? &g_held[commid]
                                                                           : nullptr;
}

// Waits until the transmit queue is empty, saying once when the modem takes
// nothing for a long time; bytes that come meanwhile go to received (up to
// room). Returns how many it took.
size_t drain(int16_t commid, char* received, size_t room) {
    COMSTAT comstat;
    bool told = false;
    size_t got = 0;
    do {
        GetCommError(commid, &comstat);
        if (got < room && comstat.cbInQue != 0) {
            size_t want = room - got < comstat.cbInQue ? room - got : comstat.cbInQue;
            int n = ReadComm(commid, received + got, int(want));
            if (n > 0) got += size_t(n);
        }
        if (comstat.fTxStalled && !told) {
            told = true;
            const char* name = "the port";
            get_comm_device(commid, &name, nullptr);
            std::cout << "Waiting for the modem on " << name
                      << " to take data: nothing has gone out for " << kStallNoticeSeconds
                      << " seconds (is it holding CTS off?)" << std::endl;
        }
    } while (comstat.cbOutQue != 0);
    return got;
}

// The settings of the port beyond the definition text's.
void settings(DCB* dcb, int16_t commid, uint16_t baud_rate) {
    // Receive flow control is RTS, at the kernel's own buffer levels; the
    // record has no thresholds for it (see comm.h).
    dcb->Id = commid;
    dcb->BaudRate = baud_rate;
    dcb->fBinary = 1;
    dcb->fOutxCtsFlow = 1;
    dcb->fRtsflow = 1;
    dcb->fOutX = 0;
    dcb->fInX = 0;
    dcb->fNull = 0;
    dcb->fChEvt = 0;
}

}  // namespace

void ShowError(int err, const char* errorstring) {
    std::cout << "Error #" << err << " in " << errorstring << std::endl;
}

int initport(int com_number, uint16_t baud_rate) {
    // The rate "24" only makes the text parse; the real rate is set below.
    char temp_string[30];
    std::snprintf(temp_string, sizeof temp_string, "COM%d:24,n,8,1", com_number);
    // The device name is the text before the colon: all of the port number,
    // so that COM12 opens COM12 and never COM1.
    char name[sizeof temp_string];
    std::snprintf(name, sizeof name, "COM%d", com_number);

    DCB dcb;
    int err = BuildCommDCB(temp_string, &dcb);
    if (err < 0) {
        ShowError(err, "BuildCommDCB");
        explain_port_error(name, err, 0, baud_rate);
        return 0;
    }

    int commid = OpenComm(name, 1024, 1024);
    if (commid < 0) {
        int why = errno;
        ShowError(commid, "OpenComm");
        explain_port_error(name, commid, why, baud_rate);
        return 0;
    }

    settings(&dcb, commid, baud_rate);
    err = SetCommState(&dcb);
    if (err < 0) {
        ShowError(err, "SetCommState");
        explain_port_error(name, err, 0, baud_rate);
        CloseComm(commid);  // nothing else will ever close it
        return 0;
    }
    return commid;
}

bool set_port_rate(int16_t commid, uint16_t baud_rate) {
    DCB dcb;
    BuildCommDCB("COM1:24,n,8,1", &dcb);
    settings(&dcb, commid, baud_rate);
    int err = SetCommState(&dcb);
    if (err == 0) return true;
    const char* name = "COM3";
    get_comm_device(commid, &name, nullptr);
    ShowError(err, "SetCommState");
    explain_port_error(name, err, 0, baud_rate);
    return false;
}

bool port_ignores_rate(int16_t commid) {
    const char* path = nullptr;
    if (get_comm_device(commid, nullptr, &path) != 0 || !path) return false;
    char real[PATH_MAX];
    if (!realpath(path, real)) return false;
    const char* base = std::strrchr(real, '/');
    base = base ? base + 1 : real;
    return std::strncmp(base, "ttyACM", 6) == 0;
}

void sendchar(int16_t commid, char character) {
    drain(commid, nullptr, 0);
    WriteComm(commid, &character, 1);
}

void send_bytes(int16_t commid, const char* bytes, size_t n) {
    drain(commid, nullptr, 0);
    if (n > 0) WriteComm(commid, bytes, int(n));
}

size_t await_sent(int16_t commid, char* received, size_t room) {
    return drain(commid, received, room);
}

void put_back(int16_t commid, char character) {
    if (Held* h = held_of(commid)) *h = Held{true, character};
}

int sendchar_take(int16_t commid, char character, char* received) {
    COMSTAT comstat;
    int got = 0;
    do {
        GetCommError(commid, &comstat);
        if (!got && comstat.cbInQue != 0) got = ReadComm(commid, received, 1) == 1;
    } while (comstat.cbOutQue != 0);
    WriteComm(commid, &character, 1);
    return got;
}

int rcvchar(int16_t commid, char* character) {
    if (Held* h = held_of(commid); h && h->held) {
        h->held = false;
        *character = h->byte;
        return 1;
    }
    COMSTAT comstat;
    GetCommError(commid, &comstat);
    if (comstat.cbInQue == 0) return 0;
    ReadComm(commid, character, 1);
    return 1;
}

void port_name(int16_t commid, const char** name, const char** path) {
    *name = "the port";
    *path = "?";
    get_comm_device(commid, name, path);
}

bool set_dtr(int16_t commid, bool on) {
    return EscapeCommFunction(commid, on ? SETDTR : CLRDTR) == 0;
}

void set_key_ends_idle(int16_t commid, bool on) { set_comm_key_ends_idle(commid, on); }

bool close_port(int16_t commid) {
    // The name first: once closed, the port has none.
    char name[8] = "COM3";
    const char* open_name = nullptr;
    if (get_comm_device(commid, &open_name, nullptr) == 0)
        std::snprintf(name, sizeof name, "%s", open_name);
    if (Held* h = held_of(commid)) h->held = false;
    int err = CloseComm(commid);
    if (err == 0) return true;
    int why = errno;
    ShowError(err, "CloseComm");
    // The rate matters only to a refused setting, which closing never is.
    explain_port_error(name, err, why, kBaudRate38400);
    return false;
}
