// The simulated modem's voice data modes, beside its loop (simulated_modem.cc): the host's bytes
// in a playback, the end of a playback and of a recording and the answer that follows, the
// V.253 rules for +VRX, the port rate a V.253 format needs, and the caller's scripted keys.
#include "simulated_modem.h"

namespace modemsim {

void SimulatedModem::transmit_byte(uint8_t b) {
    switch (tx_.take(b)) {
        case Transmitter::Took::End: playback_done(); break;
        case Transmitter::Took::Control: break;
        case Transmitter::Took::Data:
            if (tx_.playbacks() == 1 && faults_.fire(When::Kind::Playback, tx_.bytes()))
                hangup_now();
            break;
    }
}

void SimulatedModem::playback_done() {
    tx_.finish(faults_.stalled());
    playback_keys_.stop();
    mode_ = Mode::Command;
    idle_since_ = clock_.now();
    if (opt_.late > 0) {
        defer(Deferred::Kind::VconPlayback, opt_.late);
        return;
    }
    data_result("playback");
}

// The answer at the end of voice data: VCON after the "#" commands; after +VTX and +VRX the OK
// the dongles were seen to send (VCON with --vcon, as some references have it).
void SimulatedModem::data_result(const char* what) {
    const bool vcon = !plus_data_ || opt_.vcon;
    answers_.result(vcon ? Result::Vcon : Result::Ok);
    log_.event("%s-after-%s", vcon ? "vcon" : "ok", what);
    idle_since_ = clock_.now();
}

// In +VRX reception only DLE ! (or DLE ESC, which some chips document) ends it; whatever else the
// host sends is not a command and is dropped.
void SimulatedModem::plus_receive_byte(uint8_t b) {
    framing::Undoubler::Unit u = host_dle_.put(b);
    if (u.kind == framing::Undoubler::Kind::none) return;
    if (u.kind == framing::Undoubler::Kind::event) {
        const bool esc = u.byte == 0x1b, bang = u.byte == '!';
        if ((esc && opt_.vrx_stop != VrxStop::Never) ||
            (bang && opt_.vrx_stop == VrxStop::Either)) {
            end_receive(esc ? "dle-esc" : "dle-!");
            return;
        }
        log_.event("dle-ignored 0x%02x", u.byte);
        return;
    }
    if (host_bytes_ignored_++ == 0) log_.event("host-byte-ignored 0x%02x", u.byte);
}

// A real UART carries a V.253 format's bytes only at the rate it needs (8-bit samples at 8,000 Hz
// need 115,200 bit/s); a pty carries anything, so the modem says when the host's port is slower.
void SimulatedModem::check_port_rate() {
    static constexpr int kRates[] = {9600, 19200, 38400, 57600, 115200, 230400};
    const double needed_bits = settings_.voice_rate() * 10;  // a start and a stop bit a byte
    int need = kRates[5];
    for (int r : kRates)
        if (r >= needed_bits) {
            need = r;
            break;
        }
    int baud = port_.baud();
    if (baud < need) log_.event("port-slow baud=%d need=%d", baud, need);
}

void SimulatedModem::receive_step() {
    // Faults count the first recording's bytes: the stream stops short at the next one.
    const bool counted = rx_.recordings() == 1;
    long limit = counted ? faults_.next_threshold(When::Kind::Recording, rx_.bytes()) : LONG_MAX;
    if (rx_.stream(clock_.now(), settings_.voice_rate(), limit) == Receiver::Step::Idle) return;
    if (counted && faults_.fire(When::Kind::Recording, rx_.bytes())) {
        hangup_now();
        return;
    }
    rx_.after_stream(clock_.now());
}

void SimulatedModem::end_receive(const char* why) {
    rx_.end(why);
    recording_keys_.stop();
    mode_ = Mode::Command;
    idle_since_ = clock_.now();
    if (opt_.late > 0) {
        defer(Deferred::Kind::VconReceive, opt_.late);
        return;
    }
    data_result("receive");
}

// The caller's keys during a playback or a recording (--keys-during-*): events at once, between
// the stream's batches in a recording.
void SimulatedModem::keys_step() {
    KeyScript* keys = mode_ == Mode::Transmit  ? &playback_keys_
                      : mode_ == Mode::Receive ? &recording_keys_
                                               : nullptr;
    if (!keys) return;
    while (char key = keys->due(clock_.now())) send_event(port_, log_, static_cast<uint8_t>(key));
}

}  // namespace modemsim
