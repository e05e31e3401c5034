// The SIP stack on the account's listen address: the library's SIP
// transport (UDP), the trace of every message, and the session socket that
// hands each new INVITE to the line. Every request is answered: one that
// neither a session nor the line takes gets 501 Not Implemented (OPTIONS,
// a proxy's keep-alive, 200 OK).
//
// The library itself writes one line to standard error for a datagram that
// is not a SIP message at all ("sip: msg decode err: ..."), never its bytes;
// the datagram is dropped.
//
// Failure contract: open() gives one console line and false when the
// address cannot be taken (in use, not ours, malformed). close() ends what
// is still going (a BYE under way is given kCloseMillis to be answered) and
// never throws.
#pragma once

#include "sip/account.h"
#include "sip/event_loop.h"

#include <cstdint>

struct dnsc;
struct sip;
struct sip_lsnr;
struct sip_msg;
struct sipsess_sock;

namespace sip_line {

constexpr int64_t kCloseMillis = 2000;

class Endpoint {
public:
    using InviteHandler = void (*)(const struct sip_msg* msg, void* arg);

    explicit Endpoint(EventLoop& loop) : loop_(loop) {}
    ~Endpoint() { close(); }
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    // Takes the listen address; every INVITE that opens a call goes to
    // on_invite (a re-INVITE within a call is the library's affair).
    bool open(const Account& account, InviteHandler on_invite, void* arg);
    void close();
    // Waits (at most kCloseMillis) for the answers to the BYEs we sent.
    void settle();

    struct sip* stack() const {
        return sip_;
    }
    struct sipsess_sock* sessions() const {
        return sessions_;
    }
    EventLoop& loop() const { return loop_; }
    // The address taken, as text ("127.0.0.1:5070").
    const char* local_text() const { return local_; }

private:
    EventLoop& loop_;
    struct sip* sip_ = nullptr;
    struct sipsess_sock* sessions_ = nullptr;
    struct sip_lsnr* others_ = nullptr;
    struct dnsc* dns_ = nullptr;
    char local_[64] = "";
};

}  // namespace sip_line
