// Fault injection: garbage after the first answer (--garbage), a stall that stops taking data
// (--stall-at/--stall-for) and the modem going away (--hangup-at).
//
// A fault fires at a moment (When): the ring-wait moment, a count of data bytes into the first
// playback or recording, or a simulated time. The stall is carried out here (CTS off, no input
// taken); going away is the modem's to do, so fire() and hangup_due() only say when.
#pragma once

#include <climits>
#include <cstdint>

#include "clock.h"
#include "event_log.h"
#include "options.h"
#include "pty_port.h"

namespace modemsim {

class Faults {
public:
    Faults(const Options& opt, const Clock& clock, PtyPort& port, EventLog& log)
        : opt_(opt), clock_(clock), port_(port), log_(log) {}

    // The moment `kind` has come, `count` bytes into it: starts the stall if it is due; returns
    // true when the modem must go away now.
    bool fire(When::Kind kind, long count);
    // The next byte count of `kind`, beyond `count`, at which a fault waits; LONG_MAX for none.
    long next_threshold(When::Kind kind, long count) const;
    // True when the modem must go away now (--hangup-at after:SECS).
    bool hangup_due() const;
    // Starts and ends a time-based stall on time. `hold_cts`: the transmit buffer is full, so CTS
    // stays off when the stall ends.
    void service(bool hold_cts);
    // The next moment a time-based fault is due, or infinity. `gone`: the modem is already going.
    double next_wake(bool gone) const;
    bool stalled() const { return stall_active_; }

    // Called after each answer: the first one lets the garbage loose.
    void after_answer();
    // Queues as much of the pending garbage as the output has room for.
    void fill_garbage();
    bool garbage_pending() const { return garbage_left_ > 0; }

private:
    void start_stall();

    const Options& opt_;
    const Clock& clock_;
    PtyPort& port_;
    EventLog& log_;

    bool stall_active_ = false;
    bool stall_fired_ = false;
    double stall_until_ = 0;

    bool first_answer_done_ = false;
    long garbage_left_ = 0;
    uint32_t garbage_rng_ = 0x2545F491u;
    size_t garbage_col_ = 0;
};

}  // namespace modemsim
