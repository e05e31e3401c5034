// The voice modem on the serial port as the answering script's line
// (phone_line.h): the commands of the session's command set, as they
// always were.
//
// set_up prepares the modem (modem_choice.h), and a set-up that failed
// gets "ath" in a bounded wait (a V.253 modem may stream data without end);
// get_ready says which modem was chosen (with --modem) and turns on caller
// ID (with --caller-id); wait_for_call is the ring wait (ring_wait.h),
// "Got ring type N" at its end, and ring() has nothing left to do. The
// caller's codes are the modem's events (modem/events.h): a busy or dial
// tone, in the V.253 set the loop current's break, is a caller gone; the
// V.253 handset lifted is the owner taking the call. A V.253 modem that
// never left a reception (modem.h, reception_unended) is past playing, and
// its hang-up is bounded: when "ath" gets no answer either, one line says
// the line may still be off hook (CallEnd::off_hook).
//
// Failure contract: the script's (machine.h); the modem's answers are
// traced, not acted on.
#pragma once

#include "answering/options.h"
#include "answering/phone_line.h"
#include "modem/session.h"

#include <cstdint>

class ModemLine : public PhoneLine {
public:
    ModemLine(int16_t commid, const Options& options) : commid_(commid), options_(options) {}

    bool set_up(RunReport* report, CallEnd* failed) override;
    bool get_ready() override;
    const CallerId* wait_for_call(Screened* screened, int* rings) override;
    bool ring(const Screened&, int*) override { return true; }
    bool pick_up() override;
    void let_ring_out() override;
    CallEnd hang_up(CallEnd usual) override;

    const VoiceFormat& format() const override { return *session_.format; }
    void play(const char* file) override;
    void play(const char* file, Listen* listen) override;
    void replay(const char* name, platform::InFile* in) override;
    void play_not_recorded(const char* name) override;
    bool await_key(KeyQueue* keys, long millis) override;
    int record(const char* file, long max_seconds, RecordEnd* end, MessageKept* kept,
               platform::InFile* replay, CodeEntry* code) override;
    void words_back() override;
    const char* past_playing() const override;

    const char* caller_gone(int code) const override;
    bool hung_up(int code) const override;
    bool owner_took_call(int code) const override;

private:
    bool v253() const { return session_.commands == CommandSet::v253; }
    void hang_up_unprepared();

    int16_t commid_;
    const Options& options_;
    VoiceSession session_;  // the command set and voice format of the set-up
    CallerIdReader reader_;
    bool caller_id_ = false;  // the modem said yes to caller ID
};
