#include "sip/call.h"

#include "sip/trace.h"

#include <cstring>
#include <iostream>

namespace sip_line {
namespace {

int on_offer(struct mbuf**, const struct sip_msg*, void*) {
    // A re-INVITE that changes the media is not taken: the call keeps its
    // terms (the library answers with the session as it stands).
    return 0;
}
int on_answer(const struct sip_msg*, void*) { return 0; }
void on_established(const struct sip_msg*, void*) {}
void on_info(struct sip* stack, const struct sip_msg* msg, void* arg) {
    static_cast<Call*>(arg)->info(stack, msg);
}
void on_close(int err, const struct sip_msg*, void* arg) { static_cast<Call*>(arg)->closed(err); }

std::string text_of(const struct pl& pl) { return printable_text(pl.p, pl.l, kMaxCallerText); }

// The key in an INFO body: "Signal=5" (application/dtmf-relay) or "5"
// (application/dtmf); 0 when there is none.
char info_key(const struct sip_msg* msg) {
    struct pl body, signal;
    pl_set_mbuf(&body, msg->mb);
    if (msg_ctype_cmp(&msg->ctyp, "application", "dtmf-relay")) {
        if (re_regex(body.p, body.l, "Signal[ \t]*=[ \t]*[0-9*#A-Da-d]1", nullptr, nullptr,
                     &signal))
            return 0;
    } else if (msg_ctype_cmp(&msg->ctyp, "application", "dtmf")) {
        if (re_regex(body.p, body.l, "[ \t\r\n]*[0-9*#A-Da-d]1", nullptr, &signal)) return 0;
    } else {
        return 0;
    }
    char c = signal.p[0];
    return c >= 'a' && c <= 'd' ? char(c - 'a' + 'A') : c;
}

}  // namespace

void Call::invite(const struct sip_msg* msg) {
    if (state_ != State::waiting) {
        sip_treply(nullptr, endpoint_.stack(), msg, 486, "Busy Here");
        return;
    }
    if (take(msg)) {
        state_ = State::ringing;
        caller_gone_ = false;
    } else {
        media_.close();
        answer_sdp_ = static_cast<struct mbuf*>(mem_deref(answer_sdp_));
    }
    EventLoop::wake();
}

bool Call::take(const struct sip_msg* msg) {
    // Our address for the voice: the one we listen on, or (listening on
    // every address) the one a packet to the caller leaves from.
    struct sa ip;
    sa_decode(&ip, account_.listen.c_str(), account_.listen.size());
    if (sa_is_any(&ip) && !local_address_towards(msg->src, &ip)) sa_cpy(&ip, &msg->dst);
    sa_set_port(&ip, 0);
    if (!media_.open(ip)) {
        sip_treply(nullptr, endpoint_.stack(), msg, 503, "Service Unavailable");
        return false;
    }
    std::string why = read_offer(msg->mb, account_, media_.local(), &terms_, &answer_sdp_);
    if (!why.empty()) {
        std::cout << "A call refused: " << why << std::endl;
        sip_treply(nullptr, endpoint_.stack(), msg, 488, "Not Acceptable Here");
        return false;
    }
    const char* contact = account_.user.empty() ? "answer" : account_.user.c_str();
    int err = sipsess_accept(&session_, endpoint_.sessions(), msg, 180, "Ringing", contact,
                             "application/sdp", nullptr, nullptr, nullptr, false, on_offer,
                             on_answer, on_established, on_info, nullptr, on_close, this, nullptr);
    if (err) {
        std::cout << "A call could not be taken: " << std::strerror(err) << std::endl;
        sip_treply(nullptr, endpoint_.stack(), msg, 500, "Server Internal Error");
        return false;
    }
    caller_.number = text_of(msg->from.uri.user);
    caller_.name = text_of(msg->from.dname);
    return true;
}

bool Call::answer() {
    if (state_ != State::ringing) return false;
    int err = sipsess_answer(session_, 200, "OK", answer_sdp_, nullptr);
    if (err) {
        std::cout << "The call could not be answered: " << std::strerror(err) << std::endl;
        return false;
    }
    media_.start(terms_);
    state_ = State::answered;
    return true;
}

void Call::closed(int err) {
    // CANCEL while ringing, BYE once answered, or the library gave up
    // (no ACK, a transport error): the session is over either way.
    if (err && err != ECONNRESET)
        std::cout << "The call failed: " << std::strerror(err) << std::endl;
    caller_gone_ = true;
    state_ = State::over;
    session_ = static_cast<struct sipsess*>(mem_deref(session_));
    EventLoop::wake();
}

void Call::end() {
    if (session_ && state_ == State::ringing)
        sipsess_reject(session_, 480, "Temporarily Unavailable", nullptr);
    // Dropping an answered session sends its BYE, which the library sees
    // through; the endpoint's close waits for its answer.
    session_ = static_cast<struct sipsess*>(mem_deref(session_));
    answer_sdp_ = static_cast<struct mbuf*>(mem_deref(answer_sdp_));
    media_.close();
    if (state_ != State::idle) state_ = State::over;
}

void Call::info(struct sip* stack, const struct sip_msg* msg) {
    char key = info_key(msg);
    if (!key) {
        sip_reply(stack, msg, 415, "Unsupported Media Type");
        return;
    }
    sip_reply(stack, msg, 200, "OK");
    if (state_ == State::answered) media_.push_key(key, "INFO");
    EventLoop::wake();
}

}  // namespace sip_line
