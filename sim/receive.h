// Voice receive (after AT#VRX): the caller's message streams to the host at the line rate, then
// the event that ends it (the caller's key, by default).
//
// The stream is the --caller file as stored (already DLE-doubled, events and all) or 2 s of
// generated samples. It is paced by samples: a doubled DLE, or an event stored in the file, takes
// one byte of voice time. After the message and its event the stream goes quiet; a real line
// keeps sending samples.
//
// With --caller-hangs-up the caller hangs up after the message instead of pressing a key: the
// line's samples keep flowing (so S30 never fires) and the modem reports what it hears as a real
// one does: busy tone as DLE b, first after 4 s of it and then every 4 s; dial tone as DLE d every
// 3 s; the silence as DLE q, once, after the #VSP period (never with #VSP=0); or, as some modems
// do, nothing at all. A V.253 modem may also report the loop current broken (DLE l, 0.5 s after
// the message), and a handset lifted on the line (DLE H, --handset-lifted) at the message's end.
// The line's samples are random bytes of every value, or (--line-level) steady noise or silence in
// the +VSM format (line_noise.h).
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "event_log.h"
#include "line_noise.h"
#include "options.h"
#include "pty_port.h"
#include "settings.h"

namespace modemsim {

class Receiver {
public:
    Receiver(const Options& opt, const Settings& settings, PtyPort& port, EventLog& log)
        : opt_(opt), settings_(settings), port_(port), log_(log) {}

    // Reads the --caller file, or generates the default message. On failure prints a message on
    // stderr and returns false.
    bool load();
    // Starts the next recording at simulated time `now`, the line carrying `rate` bytes a second
    // (the generated message is two seconds of it).
    void start(double now, double rate);

    enum class Step { Idle, Streamed };
    // Sends the stream due by `now`, stopping short once `limit` stream bytes have gone in all
    // (a fault waits there). Streamed: line time passed and the stream moved on (perhaps by
    // nothing, at the limit); then call after_stream().
    Step stream(double now, double rate, long limit = LONG_MAX);
    // Once the message has all gone at `now`: ends the stream and sends the event that follows
    // it, or (--caller-hangs-up) goes on with the line's samples.
    void after_stream(double now);
    // Ends the stream for good and sends DLE ETX (the host's byte, or S30). VCON is the modem's.
    void end(const char* why);

    // The next moment at which streaming sends something, or infinity.
    double next_wake(double now, double rate) const;
    // True while the message is still going out (the line is not quiet, S30 waits).
    bool streaming() const { return streaming_; }
    long bytes() const { return bytes_; }
    int recordings() const { return recordings_; }

private:
    void generate(double rate);
    void send_event(uint8_t code);
    void send_line(size_t samples, long limit);
    void line_event(double now);

    const Options& opt_;
    const Settings& settings_;
    PtyPort& port_;
    EventLog& log_;
    std::vector<uint8_t> caller_;
    size_t generated_ = 0;  // the samples of the generated message; 0: the --caller file
    int recordings_ = 0;
    size_t pos_ = 0;
    double credit_ = 0;  // samples' worth of line time not yet sent
    double last_ = 0;
    bool streaming_ = false;
    double key_at_ = -1;  // --key-after: when the key comes, < 0 for none
    long bytes_ = 0;

    // After the message with --caller-hangs-up: the line's samples and the tone reports in them.
    bool line_ = false;
    uint32_t line_rng_ = 0x9E3779B9u;
    LineNoise noise_{LineSound::Random, 0, nullptr};  // --line-level
    uint8_t tone_code_ = 0;
    double tone_period_ = 0;  // 0: reported once
    double tone_at_ = -1;     // the next report; < 0 for none
};

}  // namespace modemsim
