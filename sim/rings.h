// The incoming call: once the host has been quiet for --ring-after, the telephone rings, one ring
// report per 6-second cycle until the host answers.
//
// Without distinctive ring the report is RING. AT-SDR is a mask: bit 0 reports cadence 1 as RING1,
// bit 1 cadence 2, bit 2 cadence 3; a cadence whose bit is clear reports RING.
#pragma once

#include "answers.h"
#include "event_log.h"
#include "options.h"
#include "settings.h"

namespace modemsim {

class Rings {
public:
    Rings(const Options& opt, Answers& answers, EventLog& log, const Settings& settings)
        : opt_(opt), answers_(answers), log_(log), settings_(settings) {}

    // True once: the first time the host has been quiet since `idle_since` for --ring-after (the
    // ring-wait moment).
    bool wait_reached(double now, double idle_since);
    // The telephone starts ringing: the first report goes out at once.
    void start(double now);
    bool ringing() const { return ringing_; }
    // Sends the ring report if one is due by `now`.
    void ring(double now);
    // The next moment a ring report (or the ring-wait moment) is due, or infinity. The ring-wait
    // moment counts only when `may_reach_wait` (nothing else holds the modem).
    double next_wake(double idle_since, bool may_reach_wait) const;

private:
    const Options& opt_;
    Answers& answers_;
    EventLog& log_;
    const Settings& settings_;
    bool ringing_ = false;
    bool wait_reached_ = false;
    double next_ring_ = 0;
};

}  // namespace modemsim
