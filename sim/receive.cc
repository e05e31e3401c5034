#include "receive.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>

#include "answers.h"
#include "modem/framing.h"
#include "voice_methods.h"

namespace modemsim {

bool Receiver::load() {
    if (!opt_.caller_file.empty()) {
        std::ifstream in(opt_.caller_file, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "modemsim: cannot read %s\n", opt_.caller_file.c_str());
            return false;
        }
        caller_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return true;
    }
    generate(3600);
    return true;
}

// 2 s of samples at `rate` bytes a second; a data byte 0x10 goes out doubled, as the modem's
// stream would have it.
void Receiver::generate(double rate) {
    const auto units = static_cast<size_t>(2 * rate);
    generated_ = units;
    std::vector<uint8_t> samples(units);
    uint32_t x = 12345;
    for (uint8_t& b : samples) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    caller_.resize(2 * units);
    caller_.resize(framing::double_dle(samples.data(), units, caller_.data()));
}

void Receiver::start(double now, double rate) {
    if (generated_ > 0 && generated_ != static_cast<size_t>(2 * rate)) generate(rate);
    ++recordings_;
    pos_ = 0;
    credit_ = 0;
    last_ = now;
    streaming_ = true;
    bytes_ = 0;
    key_at_ = opt_.key_after >= 0 ? now + opt_.key_after : -1;
    line_ = false;
    tone_at_ = -1;
    log_.event("connect-vrx %d", recordings_);
}

Receiver::Step Receiver::stream(double now, double rate, long limit) {
    double dt = now - last_;
    last_ = now;
    if (key_at_ >= 0 && now >= key_at_) {
        key_at_ = -1;
        if (streaming_) log_.event("stream-stop bytes=%ld", bytes_);
        streaming_ = false;
        if (opt_.send_event) send_event(opt_.event_byte);
        return Step::Idle;
    }
    if (!streaming_ || dt <= 0) return Step::Idle;
    credit_ += dt * rate;
    auto units = static_cast<size_t>(credit_);
    if (units == 0) return Step::Idle;
    credit_ -= static_cast<double>(units);
    if (line_) {
        send_line(units, limit);
        line_event(now);
        return Step::Streamed;
    }

    size_t end_at = caller_.size();
    if (limit != LONG_MAX) end_at = std::min(end_at, pos_ + static_cast<size_t>(limit - bytes_));
    // Pace by samples: a doubled DLE (or an event stored in the file) is one byte of voice time.
    size_t end = pos_;
    while (units > 0 && end < end_at) {
        end += (caller_[end] == framing::DLE && end + 1 < end_at) ? 2 : 1;
        --units;
    }
    port_.send(caller_.data() + pos_, end - pos_);
    bytes_ += static_cast<long>(end - pos_);
    pos_ = end;
    return Step::Streamed;
}

void Receiver::after_stream(double now) {
    if (!streaming_ || line_ || pos_ < caller_.size()) return;
    log_.event("stream-end bytes=%ld", bytes_);
    if (opt_.hang_up != HangUp::None) {
        line_ = true;
        const VoiceMethod* m =
            settings_.vsm_bytes > 0 ? find_voice_method(opt_.vsm_list, settings_.vsm) : nullptr;
        noise_ = LineNoise(opt_.line, opt_.line_dbm0, m ? m->format : nullptr);
        switch (opt_.hang_up) {
            case HangUp::None:
            case HangUp::Unnoticed: break;
            case HangUp::Busy:
                tone_code_ = 'b';
                tone_period_ = 4.0;
                tone_at_ = now + tone_period_;
                break;
            case HangUp::DialTone:
                tone_code_ = 'd';
                tone_period_ = 3.0;
                tone_at_ = now + tone_period_;
                break;
            case HangUp::Silence:
                tone_code_ = 'q';
                tone_period_ = 0;
                if (settings_.vsp > 0) tone_at_ = now + settings_.vsp / 10.0;
                break;
            case HangUp::Loop:  // the exchange breaks the loop current a moment after
                tone_code_ = 'l';
                tone_period_ = 0;
                tone_at_ = now + 0.5;
                break;
            case HangUp::Handset:  // the owner lifts a handset on the line at the message's end
                tone_code_ = 'H';
                tone_period_ = 0;
                tone_at_ = now;
                break;
        }
        return;
    }
    streaming_ = false;
    // The real line keeps sending samples; going quiet after the message keeps the stream the
    // host sees exactly the caller file plus the event.
    if (opt_.send_event && opt_.key_after < 0) send_event(opt_.event_byte);
}

void Receiver::end(const char* why) {
    streaming_ = false;
    key_at_ = -1;
    line_ = false;
    tone_at_ = -1;
    const uint8_t etx[2] = {framing::DLE, framing::ETX};
    port_.send(etx, sizeof etx);
    log_.event("receive-end %s bytes=%ld", why, bytes_);
}

double Receiver::next_wake(double now, double rate) const {
    double t = std::numeric_limits<double>::infinity();
    if (streaming_) t = now + std::max(1.0, 64.0 - credit_) / rate;  // in 64-byte batches
    if (key_at_ >= 0) t = std::min(t, key_at_);
    if (tone_at_ >= 0) t = std::min(t, tone_at_);
    return t;
}

// The line after the caller has gone: random bytes, or --line-level's noise or silence;
// DLE-doubled.
void Receiver::send_line(size_t samples, long limit) {
    uint8_t raw[512];
    uint8_t wire[2 * sizeof raw];
    while (samples > 0 && (limit == LONG_MAX || bytes_ < limit)) {
        size_t n = std::min(samples, sizeof raw);
        if (limit != LONG_MAX) n = std::min(n, static_cast<size_t>(limit - bytes_));
        if (opt_.line == LineSound::Random) {
            for (size_t k = 0; k < n; ++k) {
                line_rng_ = line_rng_ * 1664525u + 1013904223u;
                raw[k] = static_cast<uint8_t>(line_rng_ >> 24);
            }
        } else {
            noise_.fill(raw, n);
        }
        size_t w = framing::double_dle(raw, n, wire);
        port_.send(wire, w);
        bytes_ += static_cast<long>(w);
        samples -= n;
    }
}

void Receiver::line_event(double now) {
    if (tone_at_ < 0 || now < tone_at_) return;
    send_event(tone_code_);
    tone_at_ = tone_period_ > 0 ? tone_at_ + tone_period_ : -1;
    if (tone_at_ >= 0 && tone_at_ <= now) tone_at_ = now + tone_period_;
}

void Receiver::send_event(uint8_t code) { modemsim::send_event(port_, log_, code); }

}  // namespace modemsim
