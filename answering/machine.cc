#include "answering/machine.h"

#include "answering/challenge.h"
#include "answering/remote_code.h"
#include "answering/remote_session.h"
#include "answering/screening.h"

#include "messages/greeting_file.h"
#include "messages/messages.h"
#include "modem/caller_id.h"

#include <ctime>
#include <iostream>
#include <string>

namespace {

// One call as its phases hand it on: the line and what the options ask, and
// what the call has learnt so far. *report is the record of the run, kept up
// to date as the facts come.
struct Call {
    Call(PhoneLine& phone, const Options& asked, RunReport* record)
        : line(phone), options(asked), report(record) {}
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    PhoneLine& line;
    const Options& options;
    RunReport* report;
    bool caller_id = false;            // the line tells who calls
    const CallerId* caller = nullptr;  // who calls, once the line told it
    bool remote = false;               // messages by phone: the owner's code was read
    CodeEntry entry{std::string()};    // the caller's keys against that code
    Screened screened;                 // the caller against the owner's lists
    Listen greeting;                   // the caller's keys during the first greeting
    platform::InFile recorded;         // the file this call made, whatever stands at its name later
    RecordEnd end = RecordEnd::key;    // how the recording ended
    signed char key = 0;               // and its stop code
};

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

// The line made ready for calls, what it is in the record. False ends the
// run: the line has told why, with *failed its end.
bool prepare(PhoneLine& line, const Options& options, RunReport* report, CallEnd* failed) {
    if (!line.set_up(report, failed)) return false;
    if (!options.report_file.empty())
        write_report(options.report_file.c_str(), *report, kRecording);
    return true;
}

// What the options add before the call: the line's own (the modem chosen,
// its caller ID), the lists checked once (each odd line told) and the
// owner's remote code read. Nothing here ends the call: whatever is missing
// is told in one line and the call goes on without it.
void get_ready(Call& call) {
    const Options& options = call.options;
    call.caller_id = call.line.get_ready();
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

// The line's wait for the call, then who calls: the caller (when the line
// tells) told and in the record, and how the lists screened them
// (call.screened).
void wait_for_call(Call& call) {
    RunReport& report = *call.report;
    call.caller = call.line.wait_for_call(&call.screened, &report.rings);
    if (!call.caller) return;
    const CallerId& caller = *call.caller;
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

// Takes the call off the hook, the time of it in the record. False when the
// caller had gone already.
bool pick_up(Call& call) {
    std::time_t now = std::time(nullptr);
    if (!call.line.pick_up()) return false;
    call.report->answered = now;
    call.report->format = call.line.format().name;
    return true;
}

// A caller on the block list: never greeted, never recorded; answered and
// hung up at once, or (--block-action ignore) left to ring until they give up.
CallEnd block_call(Call& call) {
    print_screened("Blocked", *call.caller, call.screened);
    if (call.options.block_action == BlockAction::ignore)
        call.line.let_ring_out();
    else
        pick_up(call);
    return call.line.hang_up(CallEnd::blocked);
}

// The first greeting, which, with messages by phone, listens for the code.
// True when the code (or a third wrong one) was keyed in it: the call goes on
// as remote_call, with the keys that followed the code in call.greeting.keys.
bool greet(Call& call) {
    const VoiceFormat& format = call.line.format();
    std::string greeting1 = greeting_file(kGreeting1, format);
    tell_missing_greeting(greeting1, format);
    if (!call.remote) {
        call.line.play(greeting1.c_str());
        return false;
    }
    call.greeting.code = &call.entry;
    call.line.play(greeting1.c_str(), &call.greeting);
    tell_wrong(call.entry);
    return call.entry.outcome() != CodeEntry::Outcome::open;
}

// With --challenge and caller ID, a caller not on the allow list presses a
// key before the recording (challenge.h). True when they pressed none: the
// call ends there, with the hang-up.
bool turned_away(Call& call) {
    if (!call.options.challenge || !call.caller_id || call.screened.verdict == Verdict::allowed)
        return false;
    Challenged outcome = challenge_caller(call.line, installed_prompts());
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
    int stop = call.line.record(kRecording, call.options.max_seconds, &call.end, &report.kept,
                                &call.recorded, code);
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
        RemoteDone done = remote_session(call.line, call.options.remote_messages,
                                         installed_prompts(), keys, call.options.remote_announce);
        report.remote_heard = done.heard;
        report.remote_deleted = done.deleted;
        report.remote_greeting = done.greeting;
    }
    return call.line.hang_up(CallEnd::handled);
}

// The code keyed during the recording: its tones are in test.msg, so the
// call keeps no message, and goes on as messages by phone.
CallEnd code_in_recording(Call& call) {
    discard_message(kRecording, &call.recorded);
    call.report->kept = MessageKept::nothing;
    call.line.words_back();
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
    PhoneLine& line = call.line;
    const char* gone = event ? line.caller_gone(key) : nullptr;
    MessageKept kept = call.report->kept;
    if (const char* past = line.past_playing()) {
        std::cout << past << std::endl;
    } else if (event && line.owner_took_call(key)) {
        std::cout << "The handset was lifted: the owner has the call; hanging up without the "
                     "second greeting and the replay"
                  << std::endl;
    } else if (call.options.caller_gone_hangs_up && gone) {
        std::cout << "The caller has gone (" << gone
                  << "): hanging up without the second greeting and the replay" << std::endl;
    } else {
        std::string greeting2 = greeting_file(kGreeting2, line.format());
        tell_missing_greeting(greeting2, line.format());
        line.play(greeting2.c_str());
        // What stands at the name when this call could not record is not this
        // caller's message (an earlier caller's, or something planted there).
        if (kept == MessageKept::nothing)
            line.play_not_recorded(kRecording);
        else
            line.replay(kRecording, &call.recorded);
    }
    return line.hang_up(kept == MessageKept::whole ? CallEnd::handled : CallEnd::message_lost);
}

}  // namespace

CallEnd take_call(PhoneLine& line, const Options& options, RunReport* report) {
    Call call(line, options, report);
    get_ready(call);
    wait_for_call(call);
    keep_record(call);
    if (call.screened.verdict == Verdict::blocked) return block_call(call);
    if (!line.ring(call.screened, &report->rings) || !pick_up(call))
        return line.hang_up(CallEnd::handled);
    if (greet(call)) return remote_call(call, &call.greeting.keys);
    if (turned_away(call)) return line.hang_up(CallEnd::challenged);
    record(call);
    if (call.end == RecordEnd::remote_code) return code_in_recording(call);
    if (call.remote) tell_wrong(call.entry);
    if (call.entry.outcome() == CodeEntry::Outcome::refused) return remote_call(call, nullptr);
    return after_message(call);
}

CallEnd machine(PhoneLine& line, const Options& options, RunReport* report) {
    CallEnd failed = CallEnd::line_failed;
    if (!prepare(line, options, report, &failed)) return failed;
    return take_call(line, options, report);
}
