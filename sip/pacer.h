// The media clock: one tick every kPacketMillis, by an absolute clock.
//
// Each tick is a fixed time after the first (clock_nanosleep on
// CLOCK_MONOTONIC with TIMER_ABSTIME), not a sleep after the work of the
// last one, so the time spent sending and handling what came never adds up
// into drift, whatever the machine's load. A tick that comes more than
// kMaxLateTicks late (the process was stopped, the machine suspended) starts
// the count afresh from now rather than sending a burst to catch up.
//
// A stop signal cuts the sleep short: wait() then throws platform::Stopped
// (signals.h).
#pragma once

#include <ctime>

namespace sip_line {

constexpr int kMaxLateTicks = 5;

class Pacer {
public:
    // The first tick is now.
    void start();
    // Sleeps until the next tick.
    void wait();
    // Whether start() was called since the last stop().
    bool running() const { return running_; }
    void stop() { running_ = false; }

private:
    timespec next_{};
    bool running_ = false;
};

}  // namespace sip_line
