/*
 * Runs the telephone line through a serial voice modem, with the Rockwell or the V.253 commands as
 * the session from set_up says. set_up has to succeed first, since the later calls read that
 * session's command set and format. get_ready then settles whether caller ID is on, which decides
 * if the ring wait gets reader_ and if a caller is returned. Playing and recording pass the same
 * session on, and result codes are judged by its command set.
 */
#include "answering/modem_line.h"

#include "answering/modem_choice.h"
#include "answering/ring_wait.h"

#include "modem/events.h"
#include "modem/modem.h"
#include "modem/v253.h"

#include <chrono>
#include <iostream>

bool ModemLine::set_up(RunReport* report, CallEnd* failed) {
    Prepared prepared = prepare_modem(commid_, options_, &session_);
    if (prepared != Prepared::ready) {
        // Hangs up before telling why. *report is not written on this path, and a result other
        // than ready or silent becomes no_voice_modem.
        hang_up_unprepared();
        *failed = prepared == Prepared::silent ? CallEnd::silent : CallEnd::no_voice_modem;
        return false;
    }
    report->commands = session_.commands;
    // Needs the format that a ready set-up leaves in session_; format() dereferences the same
    // pointer.
    report->format = session_.format->name;
    return true;
}

// "ath" in a bounded wait, since a V.253 modem may be one that streams data
// without end.
void ModemLine::hang_up_unprepared() {
    // Goes by the set asked for, not by session_, as the preparation did not reach ready. With
    // auto the modem may be of either kind, so it gets the bounded wait too.
    if (options_.modem == ModemChoice::rockwell)
        commout(commid_, kHangUp);
    else
        commout_line(commid_, kHangUp);
}

bool ModemLine::get_ready() {
    if (options_.modem_given) say_modem(session_);
    // False is no failure: it says only that no caller will be known, here because none was asked
    // for.
    if (!options_.caller_id) return false;
    const char* command = v253() ? kV253CallerId : "AT#CID=1";
    caller_id_ = enable_caller_id(commid_, &reader_, command);
    if (!caller_id_)
        std::cout << "The modem has no caller ID (it answered ERROR to " << command
                  << "); going on without it" << std::endl;
    return caller_id_;
}

const CallerId* ModemLine::wait_for_call(Screened* screened, int* rings) {
    std::cout << "waiting for ring... (or press any key)" << std::endl;
    int ring = wait_for_rings(commid_, options_, caller_id_ ? &reader_ : nullptr, screened, rings);
    std::cout << "Got ring type " << ring - kResultRing << std::endl;
    // The pointer refers to what reader_ holds out by reference, so it must not be used after this
    // object is gone.
    return caller_id_ ? &reader_.caller() : nullptr;
}

bool ModemLine::pick_up() {
    if (v253())
        v253_answer_phone(commid_);
    else
        answerphone(commid_);
    return true;
}

void ModemLine::let_ring_out() {
    std::cout << "Not answering; waiting until the ringing stops (no ring for "
              << std::chrono::seconds(kNewCallGap).count() << " s)" << std::endl;
    wait_for_ringing_to_stop(commid_);
    std::cout << "The ringing has stopped" << std::endl;
}

// Such a modem may stream on: the wait is bounded (line_result, modem.h).
CallEnd ModemLine::hang_up(CallEnd usual) {
    if (!(v253() && reception_unended())) {
        commout(commid_, kHangUp);
        return usual;
    }
    // Whatever answer comes, not only OK, keeps the usual end; only silence turns it into
    // off_hook.
    if (commout_line(commid_, kHangUp) != kResultNone) return usual;
    std::cout << "The modem answered nothing to ath after a reception it did not end: the line "
                 "may still be off hook (switch the modem off and on, or unplug it)"
              << std::endl;
    return CallEnd::off_hook;
}

void ModemLine::play(const char* file) { playmsg(commid_, file, session_); }

void ModemLine::play(const char* file, Listen* listen) { playmsg(commid_, file, session_, listen); }

void ModemLine::replay(const char* name, platform::InFile* in) {
    playmsg(commid_, name, in, session_);
}

void ModemLine::play_not_recorded(const char* name) {
    ::play_not_recorded(commid_, name, session_);
}

bool ModemLine::await_key(KeyQueue* keys, long millis) {
    // Without the leading :: the name would find this member instead of the function it wraps.
    return ::await_key(commid_, keys, millis);
}

int ModemLine::record(const char* file, long max_seconds, RecordEnd* end, MessageKept* kept,
                      platform::InFile* replay, CodeEntry* code) {
    return recordmsg(commid_, file, max_seconds, end, kept, replay, session_, code);
}

// The recording's ATV left a Rockwell modem answering in digits, which no
// wait recognises.
void ModemLine::words_back() {
    if (!v253()) commout(commid_, "ATV1");
}

const char* ModemLine::past_playing() const {
    if (v253() && reception_unended())
        return "The modem is still in voice reception: hanging up without the second greeting "
               "and the replay";
    return nullptr;
}

const char* ModemLine::caller_gone(int code) const {
    return ::caller_gone(code, session_.commands);
}

bool ModemLine::hung_up(int code) const {
    // Narrower than caller_gone: a code that means the caller is gone for another reason gives
    // false.
    return caller_gone(code) && event_reason(code, session_.commands) == kCallerHungUp;
}

bool ModemLine::owner_took_call(int code) const {
    return ::owner_took_call(code, session_.commands);
}
