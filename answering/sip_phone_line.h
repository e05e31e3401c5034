// A SIP account as the answering script's line (phone_line.h), over the
// SIP layer's face (sip/sip_line.h): --line sip --sip-account FILE.
//
// set_up reads the account (0600, sip/account.h), takes its address and
// registers; a line that cannot be had is CallEnd::line_failed (exit
// status 10). Each call: the INVITE answered 180 Ringing ("waiting for a
// call..."), the caller from the From header (its user part the number, its
// display name the name: "unknown" without a user part) screened by the
// options' lists, then, for a caller on neither list, --rings ×
// sip_line::kRingCycleMillis of ringing (a CANCEL meanwhile: no call, no
// message), the 200 OK. A blocked caller is answered and hung up at once,
// or (--block-action ignore) left to ring until they give up (CANCEL), at
// most 3 minutes, and then refused with 480. The voice format is the answer's codec: ulaw for
// PCMU, alaw for PCMA. The record tone is 1000 Hz for 0.7 s, as the modem's.
//
// The caller's keys (RFC 4733 telephone-events, SIP INFO) come as the
// modem's key codes; the caller's BYE is a code of its own ("BYE", the
// caller hung up), put after the keys once a playback or a wait finds the
// caller gone, and a recording it ends ends as RecordEnd::hung_up; the
// silence that ends a recording is a caller gone too ("silence", as on the
// modem: --caller-gone-hangs-up then skips the second greeting). A
// recording also ends, as on a V.253 modem, after kSilenceSeconds of
// silence (the meter of silence_meter.h over the voice received; a caller
// who sends no voice at all is as silent), at max_seconds of voice, and by
// the remote code (recording_end.h). After a BYE nothing more is played.
// With messages by phone (--remote-code-file) no digit the caller keys is
// shown in the trace, as on the modem, where the code is never shown.
//
// One object takes call after call: set_up once, then take_call
// (machine.h) for each; the account's address stays bound between calls,
// so a caller never meets a closed port.
//
// Failure contract: the SIP layer's (sip/sip_line.h): after set_up nothing
// throws but platform::Stopped on a stop signal, which leaves the call to
// the line's close (its BYE) when this object goes; every peer's fault is a
// console line and an outcome.
#pragma once

#include "answering/options.h"
#include "answering/phone_line.h"

#include <memory>

namespace sip_line {
class Line;
}

class SipPhoneLine : public PhoneLine {
public:
    explicit SipPhoneLine(const Options& options);
    ~SipPhoneLine() override;

    bool set_up(RunReport* report, CallEnd* failed) override;
    bool get_ready() override { return true; }
    const CallerId* wait_for_call(Screened* screened, int* rings) override;
    bool ring(const Screened& screened, int* rings) override;
    bool pick_up() override;
    void let_ring_out() override;
    CallEnd hang_up(CallEnd usual) override;

    const VoiceFormat& format() const override;
    void play(const char* file) override;
    void play(const char* file, Listen* listen) override;
    void replay(const char* name, platform::InFile* in) override;
    void play_not_recorded(const char* name) override;
    bool await_key(KeyQueue* keys, long millis) override;
    int record(const char* file, long max_seconds, RecordEnd* end, MessageKept* kept,
               platform::InFile* replay, CodeEntry* code) override;
    void words_back() override {}
    const char* past_playing() const override;

    const char* caller_gone(int code) const override;
    bool hung_up(int code) const override;
    bool owner_took_call(int) const override { return false; }

    // The SIP line itself, after set_up: for a program that waits on it
    // between calls (sip_service.h).
    sip_line::Line& sip() { return *line_; }

private:
    void drop_keys();

    const Options& options_;
    std::unique_ptr<sip_line::Line> line_;
    CallerId caller_;
};
