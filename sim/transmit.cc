#include "transmit.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

namespace modemsim {

void Transmitter::start(double now) {
    ++playbacks_;
    fill_ = 0;
    max_fill_ = 0;
    credit_ = 0;
    last_play_ = now;
    undoubler_ = framing::Undoubler();
    etx_ = paused_ = got_data_ = underrun_ = false;
    bytes_ = 0;
    if (log_.enabled()) {
        std::string path = log_.dir() + "/play-" + std::to_string(playbacks_) + ".raw";
        file_ = std::fopen(path.c_str(), "wb");
        if (!file_) {
            int err = errno;
            std::fprintf(stderr, "modemsim: cannot create %s: %s\n", path.c_str(),
                         std::strerror(err));
            log_.event("log-failed %s %s", path.c_str(), std::strerror(err));
        }
    }
    log_.event("connect-vtx %d", playbacks_);
}

Transmitter::Took Transmitter::take(uint8_t b) {
    framing::Undoubler::Unit u = undoubler_.put(b);
    if (u.kind == framing::Undoubler::Kind::none) return Took::Control;
    if (u.kind == framing::Undoubler::Kind::event) {
        switch (u.byte) {
            case framing::ETX:
                etx_ = true;
                log_.event("dle-etx bytes=%ld buffered=%zu", bytes_, fill_);
                return fill_ == 0 ? Took::End : Took::Control;
            case framing::CAN:  // empty the buffer
                log_.event("dle-can buffered=%zu", fill_);
                fill_ = 0;
                return Took::Control;
            case 'p':
                paused_ = true;
                log_.event("pause");
                return Took::Control;
            case 'r':
                paused_ = false;
                log_.event("resume");
                return Took::Control;
            default: log_.event("dle-unknown 0x%02x", u.byte); return Took::Control;
        }
    }
    ++fill_;
    max_fill_ = std::max(max_fill_, fill_);
    ++bytes_;
    got_data_ = true;
    underrun_ = false;
    if (file_) std::fputc(u.byte, file_);
    if (port_.cts_on() && fill_ >= kCtsOffAt) port_.set_cts(false);
    return Took::Data;
}

bool Transmitter::play(double now, double rate, bool stalled) {
    double dt = now - last_play_;
    last_play_ = now;
    if (paused_ || dt <= 0) return false;
    credit_ += dt * rate;
    auto due = static_cast<size_t>(credit_);
    if (due == 0) return false;
    credit_ -= static_cast<double>(due);
    if (due > fill_) {
        // The line ran dry: silence went out, and the lost time is not made up later.
        if (got_data_ && !etx_ && !underrun_) {
            underrun_ = true;
            log_.event("underrun bytes=%ld", bytes_);
        }
        fill_ = 0;
        credit_ = 0;
    } else {
        fill_ -= due;
    }
    if (!port_.cts_on() && !stalled && fill_ <= kCtsOnAt) port_.set_cts(true);
    return etx_ && fill_ == 0;
}

void Transmitter::finish(bool stalled) {
    log_.event("play-end bytes=%ld max-buffered=%zu", bytes_, max_fill_);
    close_file();
    if (!stalled) port_.set_cts(true);
}

void Transmitter::close_file() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
}

double Transmitter::next_wake(double now, double rate, bool stalled) const {
    if (paused_ || fill_ == 0) return std::numeric_limits<double>::infinity();
    size_t target = 0;
    if (!etx_ && !port_.cts_on() && !stalled && fill_ > kCtsOnAt) target = kCtsOnAt;
    double bytes = static_cast<double>(fill_ - target) - credit_;
    return now + std::max(1.0, bytes) / rate;
}

}  // namespace modemsim
