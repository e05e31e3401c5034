// The SIP line's console trace: every SIP message that goes out or comes in,
// one line each, as the modem's commands and answers are traced:
//   sending: REGISTER sip:registrar.example
//   got: 401 Unauthorized (REGISTER)
//   got: INVITE sip:answer@127.0.0.1:5070
//   sending: 180 Ringing (INVITE)
// A request is its method and request URI; a response its status code and
// reason, with the method it answers. Notable media events are traced the
// same way ("got: RTP PCMU from 127.0.0.1:6000", "sending: RTP PCMU to ...").
//
// Every byte of a message is outside input: what the line shows of it is
// cut at kMaxTraceText characters, and any byte that is not printable ASCII
// shows as '?', so that no peer can write control sequences to the owner's
// terminal or break the one-line-a-message rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sip_line {

constexpr size_t kMaxTraceText = 160;

// Outside text made safe to print: at most max characters, '?' for every byte
// that is not printable ASCII, "..." when it was cut.
std::string printable_text(const char* p, size_t n, size_t max = kMaxTraceText);

// A SIP message as the trace shows it, given the whole datagram.
struct Summary {
    std::string text;  // the short form of its first line
    bool request = true;
    unsigned status = 0;  // a response's status code
    std::string method;   // a request's method, or the method a response answers
};
Summary summarize(const uint8_t* packet, size_t len);

// "sending: TEXT" or "got: TEXT", one line.
void trace_line(bool sent, const std::string& text);

}  // namespace sip_line
