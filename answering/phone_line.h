// The telephone line as the answering script (machine.h) sees it: what the
// script asks of a line, whatever the line is. Two kinds implement it: the
// voice modem on the serial port (modem_line.h), and a SIP account
// (sip_phone_line.h). The script, the challenge, messages by phone and the
// greeting recorded by phone are written once, over this face.
//
// A call goes: set_up (once, before the first call), get_ready, then for
// each call wait_for_call, ring, pick_up (or, for a blocked caller,
// let_ring_out), the playbacks, the recording and the waits for keys, and
// hang_up. A line set up once may take call after call.
//
// What the caller does comes as codes in a KeyQueue (modem/key_queue.h),
// in the order it came: the touch-tone keys ('0'-'9', '*', '#', 'A'-'D',
// caller_key in modem/events.h) and the line's own codes for a caller who
// has gone, which only the line reads (caller_gone, hung_up). The voice is
// in message files (messages.h) of the line's voice format.
//
// Failure contract: as the script's (machine.h). set_up says in console
// lines why a line cannot be had, and gives the call's end for it. After
// it, a peer's or a modem's odd answers are traced and not acted on, and a
// file that cannot be played or recorded is told in one line and the call
// goes on. A lost line (platform::LineLost) or a stop request
// (platform::Stopped) passes out of any of these at once, a recording's
// file closed and *kept told on the way.
#pragma once

#include "answering/report.h"
#include "answering/screening.h"
#include "messages/code_entry.h"
#include "messages/messages.h"
#include "modem/caller_id.h"
#include "modem/key_queue.h"
#include "modem/voice_format.h"
#include "platform/file.h"

// How a call ended, for the exit status.
enum class CallEnd {
    handled,       // the caller's message was kept whole in test.msg
    message_lost,  // test.msg could not be made (its playback then sends nothing), or a write failed
    blocked,       // the caller was on the block list: no greeting, no recording
    challenged,    // --challenge: the caller pressed no key after the prompt; no recording
    silent,        // the modem answered nothing, not even once brought back: no call could come
    no_voice_modem,  // the modem speaks no voice command set or format of ours: not answered
    off_hook,     // V.253: the modem never left voice reception and answered no ath: the line may
                  // still be off hook (the message is kept as after any call)
    line_failed,  // the SIP line could not be set up (its account, its address, the registration)
};

class PhoneLine {
public:
    virtual ~PhoneLine() = default;

    // The line made ready for calls, what it is in *report (the modem's
    // command set and format; the line's kind). False, after the lines that
    // say why, with *failed the run's end: nothing more can be done on it.
    virtual bool set_up(RunReport* report, CallEnd* failed) = 0;
    // What the line adds before a call, each told in one line (the modem
    // chosen, its caller ID). True when the line tells who calls.
    virtual bool get_ready() = 0;
    // Waits for the next call, told as the line tells it, until it is time
    // to answer or to screen: its caller (nullptr: the line told none),
    // screened against the options' lists in *screened, the ring reports
    // counted in *rings.
    virtual const CallerId* wait_for_call(Screened* screened, int* rings) = 0;
    // The rings still due before the answer, for a caller on no list (the
    // modem counted them in wait_for_call). False when the caller gave up
    // meanwhile: no call to answer, told in one line.
    virtual bool ring(const Screened& screened, int* rings) = 0;
    // Takes the call. False when it had ended already (told in one line).
    virtual bool pick_up() = 0;
    // A blocked caller not answered (--block-action ignore): returns once
    // the call is over or may be ended unanswered.
    virtual void let_ring_out() = 0;
    // The call's last step, and how it ended: `usual`, unless the line has
    // its own reason (a modem that may still be off hook).
    virtual CallEnd hang_up(CallEnd usual) = 0;

    // The voice format of the call's message files: the set-up's on a
    // modem, the answer's codec on SIP.
    virtual const VoiceFormat& format() const = 0;
    // Plays a message file to the caller (one line when it cannot). What
    // the caller keys meanwhile is not kept: it ends nothing after it.
    virtual void play(const char* file) = 0;
    // The same, listening to the caller meanwhile (messages.h, Listen).
    virtual void play(const char* file, Listen* listen) = 0;
    // The replay of this call's recording from *in, its file (opened by
    // record), under its name; *in is read to its end and closed. Keys
    // meanwhile are not kept, as in play(file).
    virtual void replay(const char* name, platform::InFile* in) = 0;
    // The replay of a recording this call could not make (messages.h).
    virtual void play_not_recorded(const char* name) = 0;
    // Waits up to millis for a code of the caller's into *keys; true when
    // one is there.
    virtual bool await_key(KeyQueue* keys, long millis) = 0;
    // The record tone, then the caller's voice into a new file (messages.h,
    // recordmsg with the session and the code): until a key (or, with
    // *code, the code's try decided), silence, max_seconds of voice (0: no
    // limit) or the caller's leaving; returns the stop code, *end, *kept
    // (told also when a stop cuts the recording) and *replay open on the
    // file made.
    virtual int record(const char* file, long max_seconds, RecordEnd* end, MessageKept* kept,
                       platform::InFile* replay, CodeEntry* code) = 0;
    // After a recording, before waits for the caller's keys: the line back
    // to its waiting state (a Rockwell modem to its words, "ATV1").
    virtual void words_back() = 0;
    // Why nothing more can be played to the caller, as one console line
    // ("The caller has hung up: ..."); nullptr while the call goes on.
    virtual const char* past_playing() const = 0;

    // What a code means on this line: the words for a caller who has gone
    // ("busy tone", "BYE"), or nullptr.
    virtual const char* caller_gone(int code) const = 0;
    // The code says the caller hung up (not merely fell silent).
    virtual bool hung_up(int code) const = 0;
    // The code says the owner took the call (a modem's handset lifted).
    virtual bool owner_took_call(int code) const = 0;

protected:
    PhoneLine() = default;
    PhoneLine(const PhoneLine&) = delete;
    PhoneLine& operator=(const PhoneLine&) = delete;
};
