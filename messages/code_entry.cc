#include "messages/code_entry.h"

bool CodeEntry::key(char k, Clock::time_point now) {
    if (outcome_ != Outcome::open || k < '0' || k > '9') return false;
    tick(now);
    if (outcome_ != Outcome::open) return false;
    if (k != code_[tried_]) right_ = false;
    ++tried_;
    shown_ = tried_;
    last_ = now;
    if (tried_ == code_.size()) {
        if (!right_) ++full_wrong_;
        decide(right_);
    }
    return true;
}

void CodeEntry::tick(Clock::time_point now) {
    if (tried_ > 0 && outcome_ == Outcome::open && now - last_ >= kCodePause) decide(false);
}

void CodeEntry::decide(bool right) {
    tried_ = 0;
    right_ = true;
    if (right) {
        outcome_ = Outcome::matched;
        return;
    }
    if (++wrong_ >= kMaxWrongCodes) outcome_ = Outcome::refused;
}
