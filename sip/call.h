// One call's SIP side, by the library's sessions (re_sipsess.h): the INVITE
// taken with 180 Ringing, the 200 OK with our SDP answer, the caller's
// CANCEL or BYE, our BYE, the keys a peer sends in SIP INFO.
//
// One call at a time: an INVITE that comes while a call is on, or while the
// line is not waiting for one, is answered 486 Busy Here at once. An INVITE
// whose offer we cannot take gets 488 Not Acceptable Here and one console
// line saying why; the line goes on waiting. A BYE or CANCEL for another
// call is the library's to answer (481).
//
// Failure contract: nothing here throws; every outcome is a state, and the
// console line that tells it.
#pragma once

#include "sip/account.h"
#include "sip/endpoint.h"
#include "sip/libre.h"
#include "sip/media.h"
#include "sip/offer.h"

#include <string>

namespace sip_line {

// Who is calling, from the INVITE's From header: its URI's user part (the
// number, for a telephone line) and its display name, made printable.
struct Caller {
    std::string number;
    std::string name;
};

constexpr size_t kMaxCallerText = 64;

class Call {
public:
    enum class State {
        idle,      // no call, and none wanted
        waiting,   // the line waits for an INVITE
        ringing,   // taken, 180 sent
        answered,  // 200 OK sent
        over,      // ended: cancelled, hung up by either side, failed
    };

    Call(Endpoint& endpoint, const Account& account, Media& media)
        : endpoint_(endpoint), account_(account), media_(media) {}
    ~Call() { end(); }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    State state() const { return state_; }
    // From waiting on, the next INVITE is taken.
    void wait() { state_ = State::waiting; }
    // No more waiting: the next INVITE is busy.
    void stop_waiting() {
        if (state_ == State::waiting) state_ = State::idle;
    }
    // True when the call ended from the far side (CANCEL, BYE, a failure).
    bool caller_gone() const { return caller_gone_; }
    const Caller& caller() const { return caller_; }
    const Negotiated& terms() const { return terms_; }

    // 200 OK with our SDP; false when the call is no longer ringing.
    bool answer();
    // Ends the call: BYE when answered, 480 Temporarily Unavailable while
    // ringing; the media closed. The line takes no call after it until
    // wait().
    void end();

    // The library's handlers, public for their callbacks.
    void invite(const struct sip_msg* msg);
    void closed(int err);
    void info(struct sip* stack, const struct sip_msg* msg);

private:
    bool take(const struct sip_msg* msg);

    Endpoint& endpoint_;
    const Account& account_;
    Media& media_;
    State state_ = State::idle;
    bool caller_gone_ = false;
    struct sipsess* session_ = nullptr;
    struct mbuf* answer_sdp_ = nullptr;
    Caller caller_;
    Negotiated terms_;
};

}  // namespace sip_line
