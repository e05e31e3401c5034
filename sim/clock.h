// The simulator's two clocks: real seconds since start, and simulated seconds (real × --speed),
// which every timing of the simulated modem uses.
#pragma once

#include <time.h>

#include <cstdint>

namespace modemsim {

class Clock {
public:
    explicit Clock(double speed) : speed_(speed), t0_ns_(mono_ns()) {}

    // Real seconds since start: the times in events.log, --timeout, the closing waits.
    double real() const { return static_cast<double>(mono_ns() - t0_ns_) / 1e9; }
    // Simulated seconds since start, as of the last tick().
    double now() const { return now_; }
    double speed() const { return speed_; }
    void tick() { now_ = real() * speed_; }

private:
    static int64_t mono_ns() {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }

    double speed_;
    int64_t t0_ns_;
    double now_ = 0;
};

}  // namespace modemsim
