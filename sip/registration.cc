#include "sip/registration.h"

#include "sip/trace.h"

#include <cstring>
#include <iostream>

#include "sip/libre.h"

namespace sip_line {
namespace {

int credentials(char** user, char** password, const char*, void* arg) {
    const Account* a = static_cast<const Account*>(arg);
    int err = str_dup(user, a->user.c_str());
    if (!err) err = str_dup(password, a->password.c_str());
    return err;
}

void on_answer(int err, const struct sip_msg* msg, void* arg) {
    auto* reg = static_cast<Registration*>(arg);
    if (err || !msg) {
        reg->answered(err ? err : ETIMEDOUT, 0, "");
        return;
    }
    reg->answered(0, msg->scode, printable_text(msg->reason.p, msg->reason.l));
    EventLoop::wake();
}

}  // namespace

Registration::~Registration() {
    // The library sends the REGISTER that ends the registration (expires 0).
    reg_ = static_cast<struct sipreg*>(mem_deref(reg_));
}

void Registration::answered(int err, uint16_t status, const std::string& reason) {
    bool ok = !err && status >= 200 && status < 300;
    if (state_ == State::waiting) {
        if (ok) {
            state_ = State::registered;
        } else if (err || status >= 300) {
            state_ = State::failed;
            why_ = err ? std::string("no answer from the registrar (") + std::strerror(err) + ")"
                       : std::to_string(status) + " " + reason;
        }
        EventLoop::wake();
        return;
    }
    if (!ok && !told_refresh_failed_) {
        std::cout << "The registration with " << account_->registrar
                  << " could not be refreshed; it is tried again" << std::endl;
        told_refresh_failed_ = true;
    } else if (ok) {
        told_refresh_failed_ = false;
    }
}

bool Registration::start(Endpoint& endpoint, const Account& account) {
    if (account.registrar.empty()) return true;
    account_ = &account;
    std::string aor = "sip:" + account.user + "@" + account.domain;
    int err = sipreg_register(&reg_, endpoint.stack(), account.registrar.c_str(), aor.c_str(),
                              account.display_name.empty() ? nullptr : account.display_name.c_str(),
                              aor.c_str(), account.expires, account.user.c_str(), nullptr, 0, 0,
                              credentials, const_cast<Account*>(&account), false, on_answer, this,
                              nullptr, nullptr);
    if (err) {
        std::cout << "SIP registration with " << account.registrar
                  << " failed: " << std::strerror(err) << std::endl;
        return false;
    }
    endpoint.loop().run_until([this] { return state_ != State::waiting; },
                              now_ms() + kRegisterWaitMillis);
    if (state_ == State::registered) {
        std::cout << "Registered as " << aor << " with " << account.registrar << std::endl;
        return true;
    }
    if (state_ == State::waiting) why_ = "no answer from the registrar";
    std::cout << "SIP registration with " << account.registrar << " failed: " << why_ << std::endl;
    reg_ = static_cast<struct sipreg*>(mem_deref(reg_));
    return false;
}

}  // namespace sip_line
