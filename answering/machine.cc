#include "answering/machine.h"

#include "answering/challenge.h"
#include "answering/modem_choice.h"
#include "answering/remote_code.h"
#include "answering/remote_session.h"
#include "answering/ring_wait.h"
#include "answering/screening.h"

#include "messages/greeting_file.h"
#include "messages/messages.h"
#include "modem/caller_id.h"
#include "modem/events.h"
#include "modem/modem.h"
#include "modem/v253.h"

#include <chrono>
#include <ctime>
#include <iostream>
#include <string>

namespace {

// One call as its phases hand it on: the line and what the options ask, what
// the set-up found, and what the call has learnt so far. *report is the
// record of the run, kept up to date as the facts come.
struct Call {
    Call(int16_t line, const Options& asked, RunReport* record)
        : commid(line), options(asked), report(record) {}
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    int16_t commid;
    const Options& options;
    RunReport* report;
    VoiceSession session;                 // the command set and voice format of the set-up
    CallerIdReader reader;                // the caller's details, when caller ID is on
    CallerIdReader* caller_id = nullptr;  // &reader once the modem said yes to caller ID
    bool remote = false;                  // messages by phone: the owner's code was read
    CodeEntry entry{std::string()};       // the caller's keys against that code
    Screened screened;                    // the caller against the owner's lists
    Listen greeting;                      // the caller's keys during the first greeting
    platform::InFile recorded;       // the file this call made, whatever stands at its name later
    RecordEnd end = RecordEnd::key;  // how the recording ended
    signed char key = 0;             // and its stop code

    bool v253() const { return session.commands == CommandSet::v253; }
};

// What the phases ask of the modem beyond playing and recording, each in the
// session's command set.

// A set-up that failed: "ath" in a bounded wait, since a V.253 modem may be
// one that streams data without end.
void hang_up_unprepared(const Call& call) {
    if (call.options.modem == ModemChoice::rockwell)
        commout(call.commid, kHangUp);
    else
        commout_line(call.commid, kHangUp);
}

// Turns on the modem's caller ID; false, after one line, when it has none.
bool caller_id_on(Call& call) {
    const char* command = call.v253() ? kV253CallerId : "AT#CID=1";
    if (enable_caller_id(call.commid, &call.reader, command)) return true;
    std::cout << "The modem has no caller ID (it answered ERROR to " << command
              << "); going on without it" << std::endl;
    return false;
}

// Takes the call off the hook, the time of it in the record.
void pick_up(Call& call) {
    call.report->answered = std::time(nullptr);
    if (call.v253())
        v253_answer_phone(call.commid);
    else
        answerphone(call.commid);
}

// The recording's ATV left a Rockwell modem answering in digits, which no
// wait recognises: what comes after the recording wants its words back.
void words_back(const Call& call) {
    if (!call.v253()) commout(call.commid, "ATV1");
}

// The last command of a call: "ath", and how the call ended, `usual` unless
// the modem never left a V.253 reception and does not answer ath either.
// Such a modem may stream on: the wait is bounded (line_result, modem.h).
CallEnd hang_up(const Call& call, CallEnd usual) {
    if (!(call.v253() && reception_unended())) {
        commout(call.commid, kHangUp);
        return usual;
    }
    if (commout_line(call.commid, kHangUp) != kResultNone) return usual;
    std::cout << "The modem answered nothing to ath after a reception it did not end: the line "
                 "may still be off hook (switch the modem off and on, or unplug it)"
              << std::endl;
    return CallEnd::off_hook;
}

// "Blocked: 5551234 JOHN DOE (555*)": who, and the entry that matched.
void print_screened(const char* what, const CallerId& caller, const Screened& screened) {
    std::cout << what << ": " << caller_number_text(caller);
    if (caller.name[0]) std::cout << " " << caller.name;
    std::cout << " (" << screened.entry << ")" << std::endl;
}

// Wrong codes keyed since the last look, told.
void tell_wrong(CodeEntry& entry) {
    if (entry.take_wrong())
        std::cout << "A wrong remote code was keyed (" << entry.wrong() << " of " << kMaxWrongCodes
                  << ")" << std::endl;
}

// The record so far, on disk (--report): what the run knows is kept even if
// it is killed outright from here on (report.h).
void keep_record(const Call& call) {
    if (!call.options.report_file.empty())
        write_report(call.options.report_file.c_str(), *call.report, kRecording);
}

// The phases of a call, in their order.

// The modem set up in the command set the options ask for (modem_choice.h),
// the set and the format in the record. Anything but Prepared::ready ends the
// call: prepare has told why, and the modem is told "ath".
Prepared prepare(Call& call) {
    Prepared prepared = prepare_modem(call.commid, call.options, &call.session);
    if (prepared != Prepared::ready) {
        hang_up_unprepared(call);
        return prepared;
    }
    call.report->commands = call.session.commands;
    call.report->format = call.session.format->name;
    keep_record(call);
    return prepared;
}

// What the options add before the first ring: the line saying which modem
// was chosen (with --modem), the caller ID, the lists checked once (each odd
// line told) and the owner's remote code read. Nothing here ends the call:
// whatever is missing is told in one line and the call goes on without it.
void get_ready(Call& call) {
    const Options& options = call.options;
    if (options.modem_given) say_modem(call.session);
    if (options.caller_id && caller_id_on(call)) call.caller_id = &call.reader;
    if (!options.block_file.empty()) check_list(options.block_file.c_str(), "block list");
    if (!options.allow_file.empty()) check_list(options.allow_file.c_str(), "allow list");
    std::string code;
    call.remote = !options.remote_code_file.empty() &&
                  read_remote_code(options.remote_code_file.c_str(), &code);
    call.entry = CodeEntry(code);
    if (!call.caller_id && !(options.block_file.empty() && options.allow_file.empty()))
        std::cout << "Without caller ID no caller is screened: the block and allow lists are "
                     "not used"
                  << std::endl;
    if (!call.caller_id && options.challenge)
        std::cout << "Without caller ID no caller is challenged: every caller may leave a message"
                  << std::endl;
}

// The ring wait (ring_wait.h), then who calls: the caller (with caller ID)
// told and in the record, and how the lists screened them (call.screened).
void wait_for_call(Call& call) {
    std::cout << "waiting for ring... (or press any key)" << std::endl;
    RunReport& report = *call.report;
    int ring =
        wait_for_rings(call.commid, call.options, call.caller_id, &call.screened, &report.rings);
    std::cout << "Got ring type " << ring - kResultRing << std::endl;
    if (!call.caller_id) return;
    const CallerId& caller = call.caller_id->caller();
    std::cout << "Caller: " << caller_number_text(caller);
    if (caller.name[0]) std::cout << " " << caller.name;
    std::cout << std::endl;
    report.caller_number = caller_number_text(caller);
    report.caller_name = caller.name;
    if (call.screened.verdict == Verdict::blocked) report.blocked = call.screened.entry;
    if (call.screened.verdict == Verdict::allowed) {
        report.allowed = call.screened.entry;
        print_screened("Allowed", caller, call.screened);
    }
}

// A caller on the block list: never greeted, never recorded; answered and
// hung up at once, or (--block-action ignore) left to ring until they give up.
CallEnd block_call(Call& call) {
    print_screened("Blocked", call.caller_id->caller(), call.screened);
    if (call.options.block_action == BlockAction::ignore) {
        std::cout << "Not answering; waiting until the ringing stops (no ring for "
                  << std::chrono::seconds(kNewCallGap).count() << " s)" << std::endl;
        wait_for_ringing_to_stop(call.commid);
        std::cout << "The ringing has stopped" << std::endl;
    } else {
        pick_up(call);
    }
    return hang_up(call, CallEnd::blocked);
}

// The first greeting, which, with messages by phone, listens for the code.
// True when the code (or a third wrong one) was keyed in it: the call goes on
// as remote_call, with the keys that followed the code in call.greeting.keys.
bool greet(Call& call) {
    std::string greeting1 = greeting_file(kGreeting1, *call.session.format);
    tell_missing_greeting(greeting1, *call.session.format);
    if (!call.remote) {
        playmsg(call.commid, greeting1.c_str(), call.session);
        return false;
    }
    call.greeting.code = &call.entry;
    playmsg(call.commid, greeting1.c_str(), call.session, &call.greeting);
    tell_wrong(call.entry);
    return call.entry.outcome() != CodeEntry::Outcome::open;
}

// With --challenge and caller ID, a caller not on the allow list presses a
// key before the recording (challenge.h). True when they pressed none: the
// call ends there, with the hang-up.
bool turned_away(Call& call) {
    if (!call.options.challenge || !call.caller_id || call.screened.verdict == Verdict::allowed)
        return false;
    Challenged outcome = challenge_caller(call.commid, call.session, installed_prompts());
    call.report->challenge = challenged_text(outcome);
    return outcome == Challenged::no_key;
}

// The wrong codes of the call so far, in the record.
void count_codes(Call& call) {
    call.report->remote_wrong = call.entry.wrong();
    call.report->remote_full_wrong = call.entry.full_wrong();
}

// The caller's message into test.msg (recordmsg, messages.h); how it ended
// and what the file kept in call and in the record.
void record(Call& call) {
    RunReport& report = *call.report;
    report.recording = true;  // report.kept is told also when a stop cuts the recording
    CodeEntry* code = call.remote ? &call.entry : nullptr;
    int stop = recordmsg(call.commid, kRecording, call.options.max_seconds, &call.end, &report.kept,
                         &call.recorded, call.session, code);
    call.key = static_cast<signed char>(stop);
    report.recorded = true;
    report.stop_code = call.key;
    report.end = call.end;
    count_codes(call);
}

// The call once the remote code was keyed (messages by phone), or once three
// wrong codes were: no more greeting, no message. keys: what the caller keyed
// after the code, still to act on (nullptr after three wrong codes).
CallEnd remote_call(Call& call, KeyQueue* keys) {
    RunReport& report = *call.report;
    count_codes(call);
    if (call.entry.outcome() == CodeEntry::Outcome::refused) {
        std::cout << "Three wrong remote codes: hanging up" << std::endl;
        report.remote = "refused";
    } else {
        std::cout << "The remote code was keyed (" << call.entry.masked() << "): messages by phone"
                  << std::endl;
        report.remote = "session";
        RemoteDone done = remote_session(call.commid, call.session, call.options.remote_messages,
                                         installed_prompts(), keys, call.options.remote_announce);
        report.remote_heard = done.heard;
        report.remote_deleted = done.deleted;
        report.remote_greeting = done.greeting;
    }
    return hang_up(call, CallEnd::handled);
}

// The code keyed during the recording: its tones are in test.msg, so the
// call keeps no message, and goes on as messages by phone.
CallEnd code_in_recording(Call& call) {
    discard_message(kRecording, &call.recorded);
    call.report->kept = MessageKept::nothing;
    words_back(call);
    KeyQueue none;
    return remote_call(call, &none);
}

// After the message: the caller's key told, then the second greeting and the
// replay of this call's recording, unless the owner took the call (the
// handset lifted) or, with --caller-gone-hangs-up, the caller has gone.
// Ends with the hang-up.
CallEnd after_message(Call& call) {
    signed char key = call.key;
    // '#' to '9': the touch-tone keys '#', '*' and the digits, and a few others.
    if (key >= '#' && key <= '9') std::cout << "User pressed: " << char(key) << std::endl;
    bool event = call.end == RecordEnd::event;
    const char* gone = event ? caller_gone(key, call.session.commands) : nullptr;
    MessageKept kept = call.report->kept;
    if (call.v253() && reception_unended()) {
        std::cout << "The modem is still in voice reception: hanging up without the second "
                     "greeting and the replay"
                  << std::endl;
    } else if (event && owner_took_call(key, call.session.commands)) {
        std::cout << "The handset was lifted: the owner has the call; hanging up without the "
                     "second greeting and the replay"
                  << std::endl;
    } else if (call.options.caller_gone_hangs_up && gone) {
        std::cout << "The caller has gone (" << gone
                  << "): hanging up without the second greeting and the replay" << std::endl;
    } else {
        std::string greeting2 = greeting_file(kGreeting2, *call.session.format);
        tell_missing_greeting(greeting2, *call.session.format);
        playmsg(call.commid, greeting2.c_str(), call.session);
        // What stands at the name when this call could not record is not this
        // caller's message (an earlier caller's, or something planted there).
        if (kept == MessageKept::nothing)
            play_not_recorded(call.commid, kRecording, call.session);
        else
            playmsg(call.commid, kRecording, &call.recorded, call.session);
    }
    return hang_up(call, kept == MessageKept::whole ? CallEnd::handled : CallEnd::message_lost);
}

CallEnd exit_for(Prepared prepared) {
    return prepared == Prepared::silent ? CallEnd::silent : CallEnd::no_voice_modem;
}

}  // namespace

CallEnd machine(int16_t commid, const Options& options, RunReport* report) {
    Call call(commid, options, report);
    Prepared prepared = prepare(call);
    if (prepared != Prepared::ready) return exit_for(prepared);
    get_ready(call);
    wait_for_call(call);
    keep_record(call);
    if (call.screened.verdict == Verdict::blocked) return block_call(call);
    pick_up(call);
    if (greet(call)) return remote_call(call, &call.greeting.keys);
    if (turned_away(call)) return hang_up(call, CallEnd::challenged);
    record(call);
    if (call.end == RecordEnd::remote_code) return code_in_recording(call);
    if (call.remote) tell_wrong(call.entry);
    if (call.entry.outcome() == CodeEntry::Outcome::refused) return remote_call(call, nullptr);
    return after_message(call);
}
