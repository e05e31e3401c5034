#include "rings.h"

#include <limits>

namespace modemsim {

namespace {
constexpr double kRingCycle = 6.0;  // one report per ring cycle
}  // namespace

bool Rings::wait_reached(double now, double idle_since) {
    if (wait_reached_ || now < idle_since + opt_.ring_after) return false;
    wait_reached_ = true;
    return true;
}

void Rings::start(double now) {
    ringing_ = true;
    next_ring_ = now;
}

void Rings::ring(double now) {
    if (!ringing_ || now < next_ring_) return;
    Result r = Result::Ring;
    if (opt_.ring_type > 0 && (settings_.sdr & (1 << (opt_.ring_type - 1))))
        r = static_cast<Result>(static_cast<int>(Result::Ring1) + opt_.ring_type - 1);
    answers_.result(r);
    log_.event("ring %s", result_word(r));
    next_ring_ += kRingCycle;
    if (next_ring_ <= now) next_ring_ = now + kRingCycle;
}

double Rings::next_wake(double idle_since, bool may_reach_wait) const {
    if (ringing_) return next_ring_;
    if (!wait_reached_ && may_reach_wait) return idle_since + opt_.ring_after;
    return std::numeric_limits<double>::infinity();
}

}  // namespace modemsim
