// Communications driver over memory: see memory_line.h.
#include "platform/comm.h"
#include "platform/memory_line.h"

#include <cstring>

namespace {

struct Line {
    const uint8_t* data = nullptr;
    size_t size = 0, pos = 0;
    bool gaps = false, gap_due = false;
    long empty_polls = 0;
    bool open = false;
    uint8_t sent[1 << 16];
    size_t sent_len = 0;
};
Line g_line;

}  // namespace

namespace platform {

void memory_line_reset(const uint8_t* data, size_t size, bool gaps) {
    g_line.data = data;
    g_line.size = size;
    g_line.pos = 0;
    g_line.gaps = gaps;
    g_line.gap_due = false;
    g_line.empty_polls = 0;
    g_line.sent_len = 0;
}

size_t memory_line_sent(const uint8_t** data) {
    *data = g_line.sent;
    return g_line.sent_len;
}

}  // namespace platform

int BuildCommDCB(const char*, DCB* dcb) {
    *dcb = DCB();
    return 0;
}

int OpenComm(const char*, uint16_t, uint16_t) {
    g_line.open = true;
    return 1;
}

int SetCommState(const DCB*) { return 0; }

int GetCommError(int, COMSTAT* stat) {
    stat->cbOutQue = 0;
    stat->cbInQue = 0;
    if (g_line.pos < g_line.size && !g_line.gap_due) {
        stat->cbInQue = 1;
        return 0;
    }
    g_line.gap_due = false;
    if (g_line.pos >= g_line.size && ++g_line.empty_polls > platform::kMemoryIdlePollsBeforeHangup)
        throw platform::LineLost("memory line: end of data");
    return 0;
}

int ReadComm(int, void* buf, int n) {
    if (n < 1 || g_line.pos >= g_line.size) return 0;
    *static_cast<uint8_t*>(buf) = g_line.data[g_line.pos++];
    g_line.gap_due = g_line.gaps;
    return 1;
}

int WriteComm(int, const void* buf, int n) {
    const uint8_t* in = static_cast<const uint8_t*>(buf);
    for (int i = 0; i < n; ++i)
        if (g_line.sent_len < sizeof g_line.sent) g_line.sent[g_line.sent_len++] = in[i];
    return n;
}

int CloseComm(int) {
    g_line.open = false;
    return 0;
}
