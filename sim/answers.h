// The modem's answers to the host: result codes framed for the current V and Q settings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "event_log.h"
#include "pty_port.h"
#include "settings.h"

namespace modemsim {

enum class Result {
    Ok,
    Connect,
    Ring,
    NoCarrier,
    Error,
    NoDialtone,
    Busy,
    NoAnswer,
    Vcon,
    Ring1,
    Ring2,
    Ring3
};

// The verbose word of a result ("NO CARRIER").
const char* result_word(Result r);

// Sends an event, DLE and its code (a key, a tone), and logs it as "sent-event C" (or 0xNN).
void send_event(PtyPort& port, EventLog& log, uint8_t code);

class Answers {
public:
    Answers(PtyPort& port, EventLog& log, const Settings& settings)
        : port_(port), log_(log), settings_(settings) {}

    // Sends a result code: "\r\nWORD\r\n" verbose, "D\r" numeric, nothing with Q1. Every result
    // but a ring is logged as "answer WORD".
    void result(Result r);
    // Appends an information line framed like a verbose answer: CR LF before it (V1 only) and
    // after it.
    void frame_info(std::string& out, std::string_view text) const;

private:
    PtyPort& port_;
    EventLog& log_;
    const Settings& settings_;
};

}  // namespace modemsim
