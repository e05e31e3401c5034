// Voice transmit (after AT#VTX): the host's voice data fills the modem's buffer, which plays out
// at the line rate.
//
// A real modem holds about a kilobyte and drops CTS when it is nearly full; CTS comes back with
// enough in hand (71 ms at 3,600 B/s) for the host to answer before the line starves. A pty cannot
// stop a write half way as a UART stops on CTS: whatever the host writes while the slave is running
// lands in the pty (up to ~20 KB), and tcflow() only stops the next write. So the modem reads
// everything the pty holds at once and counts it as buffered, however far past the kilobyte that
// goes: the host's lead over the line then shows in our count (max-buffered in the log) instead of
// hiding in the kernel, and CTS stays off until all of it has played down.
//
// In the data, DLE DLE is one byte 0x10, DLE ETX ends it (the buffer then plays out), DLE CAN
// empties the buffer, DLE p / DLE r pause and resume. Each playback's data, undoubled, goes to
// play-N.raw in the log directory.
#pragma once

#include <cstddef>
#include <cstdio>

#include "event_log.h"
#include "modem/framing.h"
#include "pty_port.h"

namespace modemsim {

class Transmitter {
public:
    static constexpr size_t kCtsOffAt = 768;
    static constexpr size_t kCtsOnAt = 256;

    Transmitter(PtyPort& port, EventLog& log) : port_(port), log_(log) {}
    ~Transmitter() { close_file(); }
    Transmitter(const Transmitter&) = delete;
    Transmitter& operator=(const Transmitter&) = delete;

    // Starts the next playback at simulated time `now`. A play-N.raw that cannot be created is
    // reported (stderr and events.log) and the playback goes on without it.
    void start(double now);

    enum class Took { Data, Control, End };
    // Takes one byte from the host. End: DLE ETX came with nothing left to play, so the playback
    // is over at once.
    Took take(uint8_t b);
    // Plays what is due by `now`. Returns true when the playback is over (DLE ETX came and the
    // buffer has run dry). `stalled`: a stall holds CTS off, so the low mark does not turn it on.
    bool play(double now, double rate, bool stalled);
    // Ends the playback: logs play-end, closes play-N.raw, turns CTS back on unless stalled.
    void finish(bool stalled);
    // Closes play-N.raw (the modem goes away in the middle of a playback).
    void close_file();

    // The next moment at which playing out changes something (CTS back on, or the buffer running
    // dry), or infinity.
    double next_wake(double now, double rate, bool stalled) const;
    // DLE ETX came: the modem takes nothing more until VCON.
    bool ended() const { return etx_; }
    bool full() const { return fill_ >= kCtsOffAt; }
    // Nothing left to play: the line is silent until the host sends more.
    bool dry() const { return fill_ == 0; }
    long bytes() const { return bytes_; }
    int playbacks() const { return playbacks_; }

private:
    PtyPort& port_;
    EventLog& log_;
    FILE* file_ = nullptr;
    int playbacks_ = 0;
    size_t fill_ = 0;  // data bytes taken from the host and not yet played
    size_t max_fill_ = 0;
    double credit_ = 0;  // bytes' worth of line time not yet played
    double last_play_ = 0;
    framing::Undoubler undoubler_;  // the host's data in line form
    bool etx_ = false;
    bool paused_ = false;
    bool got_data_ = false;
    bool underrun_ = false;
    long bytes_ = 0;
};

}  // namespace modemsim
