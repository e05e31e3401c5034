// Fuzz target: arbitrary modem byte streams through the text classifier and
// the recording loop, over the in-memory line, each checked against a plain
// reference reading of the same rules.
//
// The first input byte chooses: bit 0 puts an empty poll after every byte
// (arrivals split across polls), bit 1 feeds the recording loop instead of
// the classifier, bit 2 presses a key before the recording starts; bit 7
// (without bit 1) feeds the caller-ID reader, bit 6 (without bits 1 and 7)
// the V.253 dialogue: the probe, the "+VSM=?" list of any shape, the set-up
// and the end of a reception.
#include "messages/messages.h"
#include "modem/framing.h"
#include "modem/modem.h"
#include "modem/probe.h"
#include "modem/v253.h"
#include "modem/vsm_list.h"
#include "platform/comm.h"
#include "platform/console.h"
#include "platform/memory_line.h"

#include <fcntl.h>
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

// The classifier as stated: after each byte, search the whole gathered text
// for each answer in table order.
std::vector<int> reference_codes(const uint8_t* data, size_t size) {
    static const std::string answers[] = {"OK",     "VCON",  "CONNECT", std::string("\x0e\x03", 2),
                                          "RING\r", "RING1", "RING2",   "RING3"};
    std::vector<int> codes;
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) continue;
        if (text.size() == size_t(kMaxGathered)) text.erase(0, text.size() - kMaxGathered / 2);
        text.push_back(char(data[i]));
        for (int k = 0; k < 8; ++k) {
            if (text.find(answers[k]) != std::string::npos) {
                codes.push_back(k + 1);
                text.clear();
                break;
            }
        }
    }
    codes.push_back(0);  // the idle limit once the data has run out
    return codes;
}

struct Expected {
    std::string file;
    int stop = kStopKeyPending;
    bool lost = false;
};

Expected reference_recording(const uint8_t* data, size_t size, bool gaps, bool key_first) {
    Expected e;
    size_t i = 0;
    while (i < size) {
        uint8_t b = data[i++];
        if (b != framing::DLE) {
            e.file.push_back(char(b));
        } else if (key_first && (gaps || i == size)) {
            e.stop = kStopKeyDuringEscape;  // the escape waits through an empty poll
            return e;
        } else if (i == size) {
            e.lost = true;  // the line goes away while the escape waits
            return e;
        } else if (data[i] == framing::DLE) {
            e.file.append(2, char(framing::DLE));
            ++i;
        } else {
            e.stop = static_cast<signed char>(data[i]);
            return e;
        }
        if (key_first) return e;  // a pending key ends the first pass
    }
    if (key_first) return e;
    e.lost = true;
    return e;
}

std::string read_all(const char* path) {
    std::string s;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return s;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, size_t(n));
    close(fd);
    return s;
}

// The recording's file: a real file in a directory of this process's own
// (the recorder never writes through a link, so /proc/self/fd/N will not do).
char g_dir[] = "/tmp/fuzz-modem-XXXXXX";
char g_path[sizeof g_dir + 16];

void remove_recording() {
    unlink(g_path);
    rmdir(g_dir);
}

const char* recording_path() {
    if (!g_path[0]) {
        if (!mkdtemp(g_dir)) std::abort();
        std::snprintf(g_path, sizeof g_path, "%s/test.msg", g_dir);
        std::atexit(remove_recording);
    }
    return g_path;
}

bool printable(const char* text) {
    for (const char* p = text; *p; ++p)
        if (*p < 0x20 || *p > 0x7e) return false;
    return true;
}

// The V.253 answers: whatever the modem says, every line kept is printable,
// every method read is one, a method chosen is one of ours at 8,000 Hz, and
// the end of a reception returns (the line runs dry: LineLost).
void v253_answers(int16_t commid) {
    try {
        Listing vsm;
        Spoken spoken = probe_modem(commid, &vsm);
        if (spoken == Spoken::v253 && !(vsm.ok && vsm.count > 0)) std::abort();
        if (vsm.count > kMaxListingLines) std::abort();
        VsmList list;
        for (int i = 0; i < vsm.count; ++i) {
            if (!printable(vsm.lines[i])) std::abort();
            list.take_line(vsm.line(i));
        }
        for (int i = 0; i < list.count; ++i) {
            const VsmMethod& m = list.methods[i];
            if (m.number > 255 || m.bits < 1 || m.bits > 16 || !m.name[0] || !printable(m.name))
                std::abort();
            if (m.format && m.format->bits_per_sample != m.bits) std::abort();
        }
        const VsmMethod* chosen = choose_vsm_method(list, nullptr);
        if (chosen && (!chosen->format || !chosen->rate_8000 || chosen->format->preference == 0))
            std::abort();
        VoiceSession session;
        Listing asked;
        v253_ask_modem(commid, &asked, false);
        if (v253_init_modem(commid, nullptr, asked, &session) && !session.format) std::abort();
        start_receive(commid, CommandSet::v253);
        end_receive(commid, false);
    } catch (const platform::LineLost&) {}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static bool quiet = (std::cout.setstate(std::ios::failbit), true);
    (void)quiet;
    const uint8_t mode = data[0];
    ++data;
    --size;
    const bool gaps = mode & 1;
    platform::ConsoleSession console;
    platform::memory_line_reset(data, size, gaps);
    const int16_t commid = int16_t(OpenComm("COM3", 1024, 1024));

    if ((mode & 0x82) == 0x80) {
        // The same text gathered with a caller-ID reader, as the ring wait
        // does: it takes anything, and what it keeps is printable.
        CallerIdReader reader;
        try {
            for (int i = 0; i < 1000 && modemresult(commid, &reader) != 0; ++i)
                reader.next_report();
        } catch (const platform::LineLost&) {}
        const CallerId& c = reader.caller();
        for (const char* field : {c.date, c.time, c.number, c.name})
            for (const char* p = field; *p; ++p)
                if (*p < 0x20 || *p > 0x7e) std::abort();
        CloseComm(commid);
        return 0;
    }

    if ((mode & 0xC2) == 0x40) {
        v253_answers(commid);
        CloseComm(commid);
        return 0;
    }

    if (!(mode & 2)) {
        std::vector<int> codes;
        try {
            for (;;) {
                int code = modemresult(commid);
                codes.push_back(code);
                if (code == 0) break;
            }
        } catch (const platform::LineLost&) {}
        if (codes != reference_codes(data, size)) std::abort();
        CloseComm(commid);
        return 0;
    }

    const bool key_first = mode & 4;
    if (key_first) platform::memory_keys_press('k');
    const char* path = recording_path();
    Expected want = reference_recording(data, size, gaps, key_first);
    Expected got;
    try {
        got.stop = receive_voice(commid, path);
    } catch (const platform::LineLost&) {
        got.lost = true;
    }
    got.file = read_all(path);
    if (got.lost != want.lost || got.file != want.file || (!got.lost && got.stop != want.stop))
        std::abort();
    CloseComm(commid);
    return 0;
}
