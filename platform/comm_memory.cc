// Communications driver over memory: see memory_line.h.
#include "platform/comm.h"
#include "platform/memory_line.h"

#include <cstdio>

namespace {

// Plays a byte buffer as the receive side of a line, with no device behind it. memory_line_reset
// loads the shared g_line; poll_comm then announces one byte at a time and ReadComm takes it.
// Output is accepted whole and dropped. Once the data runs out, poll_comm counts empty polls and
// finally throws LineLost.
struct Line {
    const uint8_t* data = nullptr;
    size_t size = 0, pos = 0;
    bool gaps = false, gap_due = false;
    long empty_polls = 0;
};
Line g_line;

}  // namespace

namespace platform {

void memory_line_reset(const uint8_t* data, size_t size, bool gaps) {
    // Only the pointer is kept, so the buffer must outlive the reads.
    g_line.data = data;
    g_line.size = size;
    g_line.pos = 0;
    g_line.gaps = gaps;
    g_line.gap_due = false;
    g_line.empty_polls = 0;
}

}  // namespace platform

int BuildCommDCB(const char*, DCB* dcb) {
    *dcb = DCB();
    return 0;
}

int comm_device_path(const char*, char* path, size_t size) {
    std::snprintf(path, size, "memory");
    return 0;
}

int OpenComm(const char*, uint16_t, uint16_t) { return 1; }

int get_comm_device(int16_t, const char** name, const char** path) {
    if (name) *name = "COM3";
    if (path) *path = "memory";
    return 0;
}

int SetCommState(const DCB*) { return 0; }

namespace platform {
long g_idle_polls[kCommPorts + 1];
}

int poll_comm(int16_t, COMSTAT* stat) {
    stat->cbOutQue = 0;
    stat->cbInQue = 0;
    if (g_line.pos < g_line.size && !g_line.gap_due) {
        stat->cbInQue = 1;
        return 0;
    }
    g_line.gap_due = false;
    // Gaps between bytes are not counted, as pos is still below size. With a limit of 3, the
    // fourth poll past the end throws.
    if (g_line.pos >= g_line.size && ++g_line.empty_polls > platform::kMemoryIdlePollsBeforeHangup)
        throw platform::LineLost("memory line: end of data");
    return 0;
}

int ReadComm(int16_t, void* buf, int n) {
    if (n < 1 || g_line.pos >= g_line.size) return 0;
    *static_cast<uint8_t*>(buf) = g_line.data[g_line.pos++];
    // With gaps on, the next poll reports an empty queue once.
    g_line.gap_due = g_line.gaps;
    return 1;
}

int WriteComm(int16_t, const void*, int n) { return n; }

int set_comm_key_ends_idle(int16_t, bool) { return 0; }

// The memory line has no modem-control lines, as a pseudo-terminal has none.
int EscapeCommFunction(int16_t, int function) {
    return function == SETDTR || function == CLRDTR ? kCommNoModemLines : kCommBadDefinition;
}

int CloseComm(int16_t) { return 0; }
