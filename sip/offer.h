// The caller's SDP offer and our answer (RFC 3264), by the library's SDP
// code: which of our codecs the call uses, where the caller wants its voice
// sent, and which payload type carries its keys.
//
// The codec is the first of the account's codecs that the offer names, and
// the answer names it alone (with telephone-event when the caller offered
// it), so that the whole call, and so its message, is in one voice format.
//
// Failure contract: read_offer() returns why the offer cannot be taken (no
// audio stream, none of our codecs, not RTP/AVP, malformed, no address),
// for a 488 Not Acceptable Here; "" when it can.
#pragma once

#include "sip/account.h"
#include "sip/libre.h"

#include <string>

namespace sip_line {

struct Negotiated {
    const Codec* codec = nullptr;
    int event_payload_type = -1;  // the caller's telephone-event type, or -1
    struct sa remote;             // where our RTP goes (the caller's address and port)
};

// body: the INVITE's SDP. local: our address and RTP port for the answer.
// On success *answer is the SDP to send (the caller frees it).
std::string read_offer(struct mbuf* body, const Account& account, const struct sa& local,
                       Negotiated* out, struct mbuf** answer);

}  // namespace sip_line
