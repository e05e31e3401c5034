#include "sip/endpoint.h"

#include "sip/trace.h"

#include <cstring>
#include <iostream>

#include "sip/libre.h"

namespace sip_line {
namespace {

constexpr uint32_t kTableSize = 32;

bool g_closed = false;
int g_byes_pending = 0;

void trace_message(bool tx, enum sip_transp, const struct sa*, const struct sa*, const uint8_t* pkt,
                   size_t len, void*) {
    Summary s = summarize(pkt, len);
    trace_line(tx, s.text);
    // Our BYEs, sent and answered, so that a hang-up can see its answer.
    if (s.method != "BYE") return;
    if (tx && s.request)
        ++g_byes_pending;
    else if (!tx && !s.request && s.status >= 200 && g_byes_pending > 0)
        --g_byes_pending;
    if (g_byes_pending == 0) EventLoop::wake();
}

void on_exit(void*) {
    g_closed = true;
    EventLoop::wake();
}

// A DNS client for a registrar given by name; none when the system names no
// server (a registrar given by address needs none).
struct dnsc* dns_client() {
    struct sa servers[4];
    uint32_t count = 4;
    struct dnsc* dns = nullptr;
    if (dns_srv_get(nullptr, 0, servers, &count) != 0 || count == 0) return nullptr;
    if (dnsc_alloc(&dns, nullptr, servers, count) != 0) return nullptr;
    return dns;
}

// Every request that no one else took: OPTIONS (a proxy's keep-alive)
// is answered 200 OK, an ACK nothing, anything else 501 Not Implemented.
bool other_request(const struct sip_msg* msg, void* arg) {
    auto* stack = static_cast<struct sip*>(arg);
    if (!pl_strcmp(&msg->met, "ACK")) return true;
    if (!pl_strcmp(&msg->met, "OPTIONS"))
        sip_treplyf(nullptr, nullptr, stack, msg, false, 200, "OK",
                    "Allow: INVITE, ACK, BYE, CANCEL, INFO, OPTIONS\r\nContent-Length: 0\r\n\r\n");
    else
        sip_treply(nullptr, stack, msg, 501, "Not Implemented");
    return true;
}

}  // namespace

bool Endpoint::open(const Account& account, InviteHandler on_invite, void* arg) {
    struct sa laddr;
    sa_decode(&laddr, account.listen.c_str(), account.listen.size());
    if (!account.registrar.empty()) dns_ = dns_client();
    g_byes_pending = 0;
    int err =
        sip_alloc(&sip_, dns_, kTableSize, kTableSize, kTableSize, "answer", on_exit, nullptr);
    if (!err) err = sip_transp_add(sip_, SIP_TRANSP_UDP, &laddr);
    if (err) {
        std::cout << "The SIP line cannot listen on " << account.listen << ": "
                  << std::strerror(err) << std::endl;
        close();
        return false;
    }
    sip_set_trace_handler(sip_, trace_message);
    err = sipsess_listen(&sessions_, sip_, int(kTableSize), on_invite, arg);
    if (err) {
        std::cout << "The SIP line cannot take calls: " << std::strerror(err) << std::endl;
        close();
        return false;
    }
    struct sa taken;
    if (sip_transp_laddr(sip_, &taken, SIP_TRANSP_UDP, nullptr) == 0) sa_cpy(&laddr, &taken);
    err = sip_listen(&others_, sip_, true, other_request, sip_);
    if (err) {
        std::cout << "The SIP line cannot take calls: " << std::strerror(err) << std::endl;
        close();
        return false;
    }
    re_snprintf(local_, sizeof local_, "%J", &laddr);
    return true;
}

void Endpoint::settle() {
    loop_.run_until([] { return g_byes_pending == 0; }, now_ms() + kCloseMillis);
    g_byes_pending = 0;
}

void Endpoint::close() {
    others_ = static_cast<struct sip_lsnr*>(mem_deref(others_));
    sessions_ = static_cast<struct sipsess_sock*>(mem_deref(sessions_));
    if (sip_) {
        // Whatever is under way (a BYE, an un-REGISTER) is given its time.
        // Once sip_close() has given up our reference, the library calls
        // on_exit when the last transaction is done, and hands the stack
        // back to us to free.
        g_closed = false;
        sip_close(sip_, false);
        try {
            loop_.run_until([] { return g_closed; }, now_ms() + kCloseMillis);
        } catch (...) {
            // a further stop: close at once
        }
        if (!g_closed) sip_close(sip_, true);
        if (g_closed) mem_deref(sip_);
        sip_ = nullptr;
    }
    dns_ = static_cast<struct dnsc*>(mem_deref(dns_));
}

}  // namespace sip_line
