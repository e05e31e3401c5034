// The owner's access code as a caller keys it, key by key: whether the keys
// so far are the code, a wrong code, or a code still being keyed.
//
// A try begins with a digit and is decided when as many digits as the code
// has have come (the code, or a wrong code), or when kCodePause passes after
// a digit with the try still short (a wrong code: the digits before the
// pause). Three wrong codes in a call end the call (Outcome::refused). Keys
// that are no digits are not part of a try and leave it as it is. A wrong
// code of as many digits as the code is a full one (full_wrong()): one cut
// short by the pause may be a caller's stray key, one of full length is a
// guess.
//
// The code is never shown: what the console may say of a try is how many
// keys it had, each shown as '*' (masked()). Pure logic over the times it is
// given, so that it can be driven from any wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

constexpr std::chrono::seconds kCodePause{3};
constexpr int kMaxWrongCodes = 3;
constexpr size_t kMinCodeDigits = 4;
constexpr size_t kMaxCodeDigits = 8;

class CodeEntry {
public:
    using Clock = std::chrono::steady_clock;
    enum class Outcome {
        open,     // no code yet: keying goes on
        matched,  // the code was keyed
        refused,  // kMaxWrongCodes wrong codes
    };

    // code: kMinCodeDigits to kMaxCodeDigits digits (remote_code.h checks).
    explicit CodeEntry(std::string code) : code_(std::move(code)) {}

    // A key at `now`. True when the key was taken into a try (a digit, the
    // outcome still open).
    bool key(char k, Clock::time_point now);
    // The pause rule at `now`: a try that has waited kCodePause since its
    // last digit is a wrong code.
    void tick(Clock::time_point now);
    // A key that would start a try now (a digit, no try under way): the
    // recording waits on for the rest, whichever digit it is, so that the
    // caller learns nothing of the code's first digit.
    bool starts_try(char k) const { return tried_ == 0 && k >= '0' && k <= '9'; }

    Outcome outcome() const { return outcome_; }
    bool trying() const { return tried_ > 0; }
    int wrong() const { return wrong_; }
    // The wrong codes of as many digits as the code.
    int full_wrong() const { return full_wrong_; }
    // True once after each wrong code (cleared by the call).
    bool take_wrong() {
        bool w = wrong_told_ < wrong_;
        wrong_told_ = wrong_;
        return w;
    }
    // The keys of the try just decided (or under way), each as '*'.
    std::string masked() const { return std::string(shown_, '*'); }

private:
    void decide(bool right);
    std::string code_;
    size_t tried_ = 0;   // digits of the try under way
    size_t shown_ = 0;   // digits of the last try, for masked()
    bool right_ = true;  // the try's digits so far are the code's
    int wrong_ = 0;
    int full_wrong_ = 0;
    int wrong_told_ = 0;
    Clock::time_point last_{};
    Outcome outcome_ = Outcome::open;
};
