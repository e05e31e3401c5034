// The SIP library's event loop, run in pieces by the program's one thread.
//
// The library (libre) calls back from inside its loop: a SIP message, an
// RTP packet, a timer. The line waits for something by running the loop
// until a handler has changed the line's state and called wake(), or until
// a deadline; the media paces itself by its own clock and only asks the loop
// to handle what has come meanwhile (poll()), never waiting in it.
//
// Stops: the loop listens to platform::stop_watch_fd(), so a stop signal
// ends any wait at once; run_until() and poll() then throw
// platform::Stopped (until the close has begun, see signals.h). Nothing is
// thrown through the library: its handlers only set state.
//
// Only one EventLoop may exist at a time: it initialises the library and
// closes it at the end. The library prints nothing of its own: its debug
// output is dropped.
#pragma once

#include <cstdint>
#include <functional>

namespace sip_line {

// Milliseconds on the monotonic clock.
int64_t now_ms();

class EventLoop {
public:
    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // False when the library could not be set up (the console says why).
    bool ok() const { return ok_; }

    // Runs the loop until done() holds (checked before each piece and after
    // every wake()) or deadline_ms (now_ms() time) has come. Returns done().
    bool run_until(const std::function<bool()>& done, int64_t deadline_ms);
    // Handles whatever has come, without waiting.
    void poll();
    // From a handler: the piece of the loop now running ends.
    static void wake();

private:
    void run_piece(int64_t delay_ms);
    bool ok_ = false;
};

}  // namespace sip_line
