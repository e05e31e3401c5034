#include "answers.h"

#include "modem/framing.h"

namespace modemsim {

namespace {

struct ResultText {
    const char* word;
    const char* digits;
};
// VCON has no documented numeric code; it goes out as 0 like OK, which is what it means to the host
// (the command was taken). RING1..RING3 likewise fall back to RING's 2.
constexpr ResultText kResults[] = {
    {"OK", "0"},    {"CONNECT", "1"},     {"RING", "2"},  {"NO CARRIER", "3"},
    {"ERROR", "4"}, {"NO DIALTONE", "6"}, {"BUSY", "7"},  {"NO ANSWER", "8"},
    {"VCON", "0"},  {"RING1", "2"},       {"RING2", "2"}, {"RING3", "2"},
};

}  // namespace

const char* result_word(Result r) { return kResults[static_cast<int>(r)].word; }

void send_event(PtyPort& port, EventLog& log, uint8_t code) {
    const uint8_t ev[2] = {framing::DLE, code};
    port.send(ev, sizeof ev);
    if (code > 0x20 && code < 0x7f)
        log.event("sent-event %c", code);
    else
        log.event("sent-event 0x%02x", code);
}

void Answers::result(Result r) {
    const ResultText& t = kResults[static_cast<int>(r)];
    bool ring = r == Result::Ring || r == Result::Ring1 || r == Result::Ring2 || r == Result::Ring3;
    if (!ring) log_.event("answer %s", t.word);
    if (settings_.quiet) return;
    if (settings_.verbose) {
        port_.send_text("\r\n");
        port_.send_text(t.word);
        port_.send_text("\r\n");
    } else {
        port_.send_text(t.digits);
        port_.send_text("\r");
    }
}

void Answers::frame_info(std::string& out, std::string_view text) const {
    if (settings_.verbose) out += "\r\n";
    out += text;
    out += "\r\n";
}

}  // namespace modemsim
