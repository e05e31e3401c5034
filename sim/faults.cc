#include "faults.h"

#include <algorithm>
#include <limits>

namespace modemsim {

namespace {
// Garbage characters: no letters, digits, CR, LF or control bytes, so that no answer the host
// looks for ("OK", "RING", "0\r", DLE ETX ...) can form out of them.
constexpr char kGarbageChars[] = " !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
}  // namespace

bool Faults::fire(When::Kind kind, long count) {
    const bool counted = kind == When::Kind::Playback || kind == When::Kind::Recording;
    if (opt_.hangup_at.kind == kind && (!counted || count >= opt_.hangup_at.bytes)) return true;
    if (opt_.stall_at.kind == kind && !stall_fired_ && (!counted || count >= opt_.stall_at.bytes))
        start_stall();
    return false;
}

long Faults::next_threshold(When::Kind kind, long count) const {
    long th = LONG_MAX;
    if (opt_.hangup_at.kind == kind && opt_.hangup_at.bytes > count)
        th = std::min(th, opt_.hangup_at.bytes);
    if (opt_.stall_at.kind == kind && !stall_fired_ && opt_.stall_at.bytes > count)
        th = std::min(th, opt_.stall_at.bytes);
    return th;
}

bool Faults::hangup_due() const {
    return opt_.hangup_at.kind == When::Kind::After && clock_.now() >= opt_.hangup_at.seconds;
}

void Faults::service(bool hold_cts) {
    const double now = clock_.now();
    if (opt_.stall_at.kind == When::Kind::After && !stall_fired_ && now >= opt_.stall_at.seconds)
        start_stall();
    if (stall_active_ && now >= stall_until_) {
        stall_active_ = false;
        log_.event("stall-end");
        if (!hold_cts) port_.set_cts(true);
    }
}

double Faults::next_wake(bool gone) const {
    double t = std::numeric_limits<double>::infinity();
    if (opt_.hangup_at.kind == When::Kind::After && !gone) t = std::min(t, opt_.hangup_at.seconds);
    if (opt_.stall_at.kind == When::Kind::After && !stall_fired_)
        t = std::min(t, opt_.stall_at.seconds);
    if (stall_active_) t = std::min(t, stall_until_);
    return t;
}

void Faults::start_stall() {
    stall_fired_ = true;
    stall_active_ = true;
    stall_until_ = clock_.now() + opt_.stall_for;
    port_.set_cts(false);
    log_.event("stall-start");
}

void Faults::after_answer() {
    if (first_answer_done_) return;
    first_answer_done_ = true;
    if (opt_.garbage_bytes > 0 && !opt_.silent) {
        static constexpr const char* kKinds[] = {"random", "nul", "long"};
        log_.event("garbage %ld %s", opt_.garbage_bytes,
                   kKinds[static_cast<int>(opt_.garbage_kind)]);
        garbage_left_ = opt_.garbage_bytes;
    }
}

void Faults::fill_garbage() {
    while (garbage_left_ > 0 && port_.output_space() > 0) {
        uint8_t chunk[512];
        size_t n =
            std::min({sizeof chunk, static_cast<size_t>(garbage_left_), port_.output_space()});
        for (size_t k = 0; k < n; ++k) {
            garbage_rng_ ^= garbage_rng_ << 13;
            garbage_rng_ ^= garbage_rng_ >> 17;
            garbage_rng_ ^= garbage_rng_ << 5;
            uint8_t c =
                static_cast<uint8_t>(kGarbageChars[garbage_rng_ % (sizeof kGarbageChars - 1)]);
            switch (opt_.garbage_kind) {
                case GarbageKind::Random: break;
                case GarbageKind::Nul: c = 0; break;
                case GarbageKind::Long:
                    // 600-character lines: more than twice what a 255-byte line buffer holds.
                    if (garbage_col_ == 600)
                        c = '\r';
                    else if (garbage_col_ == 601)
                        c = '\n';
                    garbage_col_ = garbage_col_ == 601 ? 0 : garbage_col_ + 1;
                    break;
            }
            chunk[k] = c;
        }
        port_.push_raw(chunk, n);
        garbage_left_ -= static_cast<long>(n);
    }
}

}  // namespace modemsim
