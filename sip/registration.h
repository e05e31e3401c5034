// Registration with the account's registrar: REGISTER, answered by the
// library's digest authentication when challenged (401/407), and refreshed
// by the library before it expires, for as long as the line runs.
//
// The first registration is waited for: wait() returns once the registrar
// has said yes, has said no (a final answer other than 2xx, after the
// challenge was answered once), or has not answered within
// kRegisterWaitMillis. The library retransmits an unanswered REGISTER
// meanwhile (at 0.5, 1, 2, 4 s), so a registrar that never answers is
// given a bounded number of tries, and the line then gives up with one clear
// line. A refresh that fails later is traced and retried by the library; it
// does not end the line.
//
// Without a registrar in the account there is nothing to do: wait() is
// true at once.
#pragma once

#include "sip/account.h"
#include "sip/endpoint.h"
#include "sip/sip_line.h"

#include <string>

struct sipreg;

namespace sip_line {

class Registration {
public:
    Registration() = default;
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    // Sends the first REGISTER and waits for its outcome. False (after one
    // console line saying why) when the registration failed. Throws
    // platform::Stopped on a stop.
    bool start(Endpoint& endpoint, const Account& account);

    // Called by the library for every final answer.
    void answered(int err, uint16_t status, const std::string& reason);

private:
    const Account* account_ = nullptr;
    struct sipreg* reg_ = nullptr;
    enum class State { waiting, registered, failed } state_ = State::waiting;
    std::string why_;
    bool told_refresh_failed_ = false;
};

}  // namespace sip_line
