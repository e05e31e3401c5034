// The incoming call: once the host has been quiet for --ring-after, the telephone rings, one ring
// report per 6-second cycle (--ring-cycle; the first gap may differ, --first-ring-gap) until the
// host answers, or until the caller gives up (--ring-count).
//
// Without distinctive ring the report is RING. AT-SDR is a mask: bit 0 reports cadence 1 as RING1,
// bit 1 cadence 2, bit 2 cadence 3; a cadence whose bit is clear reports RING.
//
// With --cid the line delivers the caller's identity, which the modem reports when AT#CID=1 is in
// force at that moment: half way from the first ring report to the second (3 s); with
// --cid-style early, at the ring-wait moment, 0.5 s before the first ring report; with
// --cid-burst also at the ring-wait moment, and by itself (with --ring never, no ring follows).
#pragma once

#include "answers.h"
#include "event_log.h"
#include "options.h"
#include "pty_port.h"
#include "settings.h"

namespace modemsim {

class Rings {
public:
    Rings(const Options& opt, PtyPort& port, Answers& answers, EventLog& log,
          const Settings& settings)
        : opt_(opt), port_(port), answers_(answers), log_(log), settings_(settings) {}

    // True once: the first time the host has been quiet since `idle_since` for --ring-after (the
    // ring-wait moment).
    bool wait_reached(double now, double idle_since);
    // The telephone starts ringing: the first report goes out at once (after the caller ID, when
    // that comes first).
    void start(double now);
    bool ringing() const { return ringing_; }
    // True once the caller has given up (--ring-count), until reset().
    bool gave_up() const { return gave_up_; }
    // Ready for the next call (--calls): it rings at the next ring-wait moment.
    void reset();
    // A call-waiting burst (--cid-burst): the caller ID of a second caller while the line is in
    // use, which no ring report comes with.
    void burst() { send_caller_id(); }
    // Sends the caller ID and the ring report due by `now`; stops the ringing once the caller
    // has given up.
    void ring(double now);
    // The next moment a ring report, the caller ID or the ring-wait moment is due, or infinity.
    // The ring-wait moment counts only when `may_reach_wait` (nothing else holds the modem).
    double next_wake(double idle_since, bool may_reach_wait) const;

private:
    void send_caller_id();

    const Options& opt_;
    PtyPort& port_;
    Answers& answers_;
    EventLog& log_;
    const Settings& settings_;
    bool ringing_ = false;
    bool wait_reached_ = false;
    double next_ring_ = 0;
    int reports_ = 0;
    double cid_at_ = -1;  // when the caller ID is due; < 0 for none
    bool gave_up_ = false;
};

}  // namespace modemsim
