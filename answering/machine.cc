#include "answering/machine.h"

#include "answering/modem_choice.h"
#include "answering/remote_code.h"
#include "answering/remote_session.h"
#include "answering/screening.h"

#include "messages/greeting_file.h"
#include "messages/messages.h"
#include "modem/caller_id.h"
#include "modem/events.h"
#include "modem/modem.h"
#include "modem/v253.h"
#include "platform/console.h"
#include "serial/serial.h"

#include <chrono>
#include <ctime>
#include <iostream>

namespace {

using Clock = std::chrono::steady_clock;

// For the life of the object, a key ends the port's idle waits at once.
class KeyEndsIdle {
public:
    explicit KeyEndsIdle(int16_t commid) : commid_(commid) { set_key_ends_idle(commid_, true); }
    ~KeyEndsIdle() { set_key_ends_idle(commid_, false); }
    KeyEndsIdle(const KeyEndsIdle&) = delete;
    KeyEndsIdle& operator=(const KeyEndsIdle&) = delete;

private:
    int16_t commid_;
};

// Ring reports of one call come every 6 s or so (the first gap can be 4 s);
// a longer gap means the caller gave up and this ring is a new call.
constexpr auto kNewCallGap = std::chrono::seconds(8);

// Waits for options.rings ring reports of one call, or a key; returns the
// ring code (kResultRing for a key). caller_id, when given, gathers the caller's details
// on the way; at the first ring after them the caller is screened (*screened),
// and a caller on a list ends the wait there. *rings counts the call's ring
// reports.
int wait_for_rings(int16_t commid, const Options& options, CallerIdReader* caller_id,
                   Screened* screened, int* rings) {
    KeyEndsIdle keys(commid);
    int count = 0;
    Clock::time_point last_ring{};
    Clock::time_point tags_at{};  // when the last caller's details came
    unsigned tags = 0;
    unsigned screened_tags = 0;  // the details last screened
    bool lists = !options.block_file.empty() || !options.allow_file.empty();
    for (;;) {
        // A key stands in for a ring. It is looked at only between two waits
        // for modem text; a key ends the wait it comes in (KeyEndsIdle), so
        // it is noticed at once, unless the modem keeps talking.
        int ring = modemresult(commid, caller_id);
        Clock::time_point now = Clock::now();
        if (caller_id) {
            caller_id->next_report();
            if (caller_id->tags_taken() != tags) {
                tags = caller_id->tags_taken();
                tags_at = now;
            }
        }
        if (kbhit()) {
            getch();
            return kResultRing;
        }
        if (ring < kResultRing || ring > kResultRing3) continue;
        if (count > 0 && now - last_ring > kNewCallGap) {
            count = 0;
            // The details belong to the call they came nearest to: those that
            // followed the old call's ring go with it; those just before this
            // ring (some lines send them before the first) are this call's.
            if (caller_id && tags_at - last_ring < now - tags_at) caller_id->forget();
        }
        last_ring = now;
        *rings = ++count;
        if (lists && caller_id && tags != screened_tags && caller_reported(caller_id->caller())) {
            screened_tags = tags;
            const char* allow = options.allow_file.empty() ? nullptr : options.allow_file.c_str();
            const char* block = options.block_file.empty() ? nullptr : options.block_file.c_str();
            *screened = screen_caller(allow, block, caller_id->caller());
            if (screened->verdict != Verdict::none) return ring;
        }
        if (count >= options.rings) return ring;
        std::cout << "ring " << count << " of " << options.rings << " (type " << ring - kResultRing
                  << ")" << std::endl;
    }
}

// Rings more than kNewCallGap apart are two calls: once none has come for
// that long, the caller has given up.
void wait_for_ringing_to_stop(int16_t commid) {
    Clock::time_point last_ring = Clock::now();
    while (Clock::now() - last_ring <= kNewCallGap) {
        int ring = modemresult(commid);
        if (ring >= kResultRing && ring <= kResultRing3) last_ring = Clock::now();
    }
}

// "Blocked: 5551234 JOHN DOE (555*)": who, and the entry that matched.
void print_screened(const char* what, const CallerId& caller, const Screened& screened) {
    std::cout << what << ": " << caller_number_text(caller);
    if (caller.name[0]) std::cout << " " << caller.name;
    std::cout << " (" << screened.entry << ")" << std::endl;
}

// A caller on the block list: never greeted, never recorded.
CallEnd block_call(int16_t commid, const Options& options, const VoiceSession& session,
                   const CallerId& caller, const Screened& screened, RunReport* report) {
    print_screened("Blocked", caller, screened);
    if (options.block_action == BlockAction::ignore) {
        std::cout << "Not answering; waiting until the ringing stops (no ring for "
                  << std::chrono::seconds(kNewCallGap).count() << " s)" << std::endl;
        wait_for_ringing_to_stop(commid);
        std::cout << "The ringing has stopped" << std::endl;
    } else if (session.commands == CommandSet::v253) {
        report->answered = std::time(nullptr);
        v253_answer_phone(commid);
    } else {
        report->answered = std::time(nullptr);
        answerphone(commid);
    }
    commout(commid, kHangUp);
    return CallEnd::blocked;
}

// The call once the remote code was keyed (messages by phone), or once three
// wrong codes were: no more greeting, no message.
CallEnd remote_call(int16_t commid, const Options& options, const VoiceSession& session,
                    CodeEntry& entry, KeyQueue* keys, RunReport* report) {
    report->remote_wrong = entry.wrong();
    if (entry.outcome() == CodeEntry::Outcome::refused) {
        std::cout << "Three wrong remote codes: hanging up" << std::endl;
        report->remote = "refused";
    } else {
        std::cout << "The remote code was keyed (" << entry.masked() << "): messages by phone"
                  << std::endl;
        report->remote = "session";
        RemoteDone done =
            remote_session(commid, session, options.remote_messages, installed_prompts(), keys);
        report->remote_heard = done.heard;
        report->remote_deleted = done.deleted;
    }
    commout(commid, kHangUp);
    return CallEnd::handled;
}

// Wrong codes keyed since the last look, told.
void tell_wrong(CodeEntry& entry) {
    if (entry.take_wrong())
        std::cout << "A wrong remote code was keyed (" << entry.wrong() << " of " << kMaxWrongCodes
                  << ")" << std::endl;
}

// The V.253 event of a handset on the line lifted: the owner took the call.
constexpr signed char kHandsetLifted = 'H';

}  // namespace

CallEnd machine(int16_t commid, const Options& options, RunReport* report) {
    VoiceSession session;
    Prepared prepared = prepare_modem(commid, options, &session);
    if (prepared != Prepared::ready) {
        // A V.253 modem may be one that streams data without end: a bounded wait.
        if (options.modem == ModemChoice::rockwell)
            commout(commid, kHangUp);
        else
            commout_line(commid, kHangUp);
        return prepared == Prepared::silent ? CallEnd::silent : CallEnd::no_voice_modem;
    }
    report->commands = session.commands;
    report->format = session.format->name;
    bool v253 = session.commands == CommandSet::v253;
    if (options.modem_given) say_modem(session);
    CallerIdReader reader;
    CallerIdReader* caller_id = nullptr;
    if (options.caller_id) {
        const char* command = v253 ? kV253CallerId : "AT#CID=1";
        if (enable_caller_id(commid, &reader, command))
            caller_id = &reader;
        else
            std::cout << "The modem has no caller ID (it answered ERROR to " << command
                      << "); going on without it" << std::endl;
    }
    if (!options.block_file.empty()) check_list(options.block_file.c_str(), "block list");
    if (!options.allow_file.empty()) check_list(options.allow_file.c_str(), "allow list");
    std::string code;
    bool remote = !options.remote_code_file.empty() &&
                  read_remote_code(options.remote_code_file.c_str(), &code);
    if (!caller_id && !(options.block_file.empty() && options.allow_file.empty()))
        std::cout << "Without caller ID no caller is screened: the block and allow lists are "
                     "not used"
                  << std::endl;
    std::cout << "waiting for ring... (or press any key)" << std::endl;

    Screened screened;
    int ring = wait_for_rings(commid, options, caller_id, &screened, &report->rings);
    std::cout << "Got ring type " << ring - kResultRing << std::endl;
    if (caller_id) {
        const CallerId& caller = caller_id->caller();
        std::cout << "Caller: " << caller_number_text(caller);
        if (caller.name[0]) std::cout << " " << caller.name;
        std::cout << std::endl;
        report->caller_number = caller_number_text(caller);
        report->caller_name = caller.name;
        if (screened.verdict == Verdict::blocked) report->blocked = screened.entry;
        if (screened.verdict == Verdict::allowed) report->allowed = screened.entry;
        if (screened.verdict == Verdict::blocked)
            return block_call(commid, options, session, caller_id->caller(), screened, report);
        if (screened.verdict == Verdict::allowed)
            print_screened("Allowed", caller_id->caller(), screened);
    }

    report->answered = std::time(nullptr);
    if (v253)
        v253_answer_phone(commid);
    else
        answerphone(commid);
    CodeEntry entry(code);
    Listen greeting;  // the caller's keys during the greeting, with the code
    std::string greeting1 = greeting_file(kGreeting1, *session.format);
    if (remote) {
        greeting.code = &entry;
        playmsg(commid, greeting1.c_str(), session, &greeting);
        tell_wrong(entry);
        if (entry.outcome() != CodeEntry::Outcome::open)
            return remote_call(commid, options, session, entry, &greeting.keys, report);
    } else {
        playmsg(commid, greeting1.c_str(), session);
    }
    RecordEnd end;
    MessageKept& kept = report->kept;  // told also when a stop cuts the recording
    platform::InFile recorded;         // the file this call made, whatever stands at its name later
    report->recording = true;
    signed char key =
        static_cast<signed char>(recordmsg(commid, kRecording, options.max_seconds, &end, &kept,
                                           &recorded, session, remote ? &entry : nullptr));
    report->recorded = true;
    report->stop_code = key;
    report->end = end;
    if (end == RecordEnd::remote_code) {
        // Its tones are in the recording: the call keeps no message.
        discard_message(kRecording, &recorded);
        kept = MessageKept::nothing;
        // The recording's ATV left a Rockwell modem answering in digits,
        // which no wait recognises: the session wants its words back.
        if (!v253) commout(commid, "ATV1");
        KeyQueue none;
        return remote_call(commid, options, session, entry, &none, report);
    }
    if (remote) tell_wrong(entry);
    if (entry.outcome() == CodeEntry::Outcome::refused)
        return remote_call(commid, options, session, entry, nullptr, report);
    // '#' to '9': the touch-tone keys '#', '*' and the digits, and a few others.
    if (key >= '#' && key <= '9') std::cout << "User pressed: " << char(key) << std::endl;
    bool event = end == RecordEnd::event;
    const char* gone = event ? caller_gone(key, session.commands) : nullptr;
    if (v253 && event && key == kHandsetLifted) {
        std::cout << "The handset was lifted: the owner has the call; hanging up without the "
                     "second greeting and the replay"
                  << std::endl;
    } else if (options.caller_gone_hangs_up && gone) {
        std::cout << "The caller has gone (" << gone
                  << "): hanging up without the second greeting and the replay" << std::endl;
    } else {
        playmsg(commid, greeting_file(kGreeting2, *session.format).c_str(), session);
        // What stands at the name when this call could not record is not this
        // caller's message (an earlier caller's, or something planted there).
        if (kept == MessageKept::nothing)
            play_not_recorded(commid, kRecording, session);
        else
            playmsg(commid, kRecording, &recorded, session);
    }
    commout(commid, kHangUp);
    return kept == MessageKept::whole ? CallEnd::handled : CallEnd::message_lost;
}
