#include "rings.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <string>

#include "caller_id.h"

namespace modemsim {

namespace {
constexpr double kEarlyLead = 0.5;  // an early caller ID comes this long before the first ring
}  // namespace

bool Rings::wait_reached(double now, double idle_since) {
    if (wait_reached_ || now < idle_since + opt_.ring_after) return false;
    wait_reached_ = true;
    return true;
}

void Rings::start(double now) {
    ringing_ = true;
    next_ring_ = now;
    if (opt_.cid.given && opt_.cid.early) {
        cid_at_ = now;
        next_ring_ = now + kEarlyLead;
    }
}

void Rings::ring(double now) {
    if (!ringing_) return;
    if (cid_at_ >= 0 && now >= cid_at_) {
        cid_at_ = -1;
        send_caller_id();
    }
    if (now < next_ring_) return;
    if (opt_.ring_count > 0 && reports_ >= opt_.ring_count) {
        // The caller gives up when the next ring would have come.
        ringing_ = false;
        gave_up_ = true;
        cid_at_ = -1;
        log_.event("ring-stop rings=%d", reports_);
        return;
    }
    Result r = Result::Ring;
    if (opt_.ring_type > 0 && (settings_.sdr & (1 << (opt_.ring_type - 1))))
        r = static_cast<Result>(static_cast<int>(Result::Ring1) + opt_.ring_type - 1);
    answers_.result(r);
    log_.event("ring %s", result_word(r));
    double gap = opt_.ring_cycle;
    if (++reports_ == 1) {
        if (opt_.first_ring_gap > 0) gap = opt_.first_ring_gap;
        // The caller ID comes in the silence after the first ring, half way to the second.
        if (opt_.cid.given && !opt_.cid.early) cid_at_ = now + gap / 2;
    }
    next_ring_ += gap;
    if (next_ring_ <= now) next_ring_ = now + gap;
}

void Rings::reset() {
    ringing_ = wait_reached_ = gave_up_ = false;
    reports_ = 0;
    cid_at_ = -1;
}

double Rings::next_wake(double idle_since, bool may_reach_wait) const {
    if (ringing_) return cid_at_ >= 0 ? std::min(next_ring_, cid_at_) : next_ring_;
    if (!wait_reached_ && may_reach_wait) return idle_since + opt_.ring_after;
    return std::numeric_limits<double>::infinity();
}

void Rings::send_caller_id() {
    // Formatted caller ID only: with AT#CID=0 the modem says nothing, and the packet in hex
    // (AT#CID=2) is not simulated.
    if (settings_.cid != 1) {
        log_.event("caller-id unreported cid=%d", settings_.cid);
        return;
    }
    int lines = 0;
    port_.send_text(caller_id_report(opt_.cid, settings_.verbose, std::time(nullptr), lines));
    log_.event("caller-id lines=%d", lines);
}

}  // namespace modemsim
