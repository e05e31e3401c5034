// The answering script: one call, from preparing the modem to hanging up.
#pragma once

#include "answering/options.h"
#include "answering/report.h"
#include "messages/greeting_file.h"

#include <cstdint>

// Message files, in the current directory (the greetings' names in
// greeting_file.h).
constexpr const char* kRecording = "test.msg";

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

// One call, phase by phase: prepare (the modem set up), get ready (caller
// ID, the lists, the remote code), wait for the call (the ring wait and the
// caller screened; a blocked caller ends here), pick up, greet (the first
// greeting, which may take the remote code: messages by phone from there),
// challenge (with --challenge, a caller not on the allow list: no key, and
// the call ends; challenge.h), record (the caller into test.msg, which may take the code too), and after
// the message (the caller's key told, the second greeting and the
// recording played), each call ending with the hang-up. The options change
// only what they name; the command set and the voice format are those
// prepare_modem (modem_choice.h) found.
//
// Failure contract: the modem's answers are traced, not acted on, and files
// that cannot be played or recorded are reported and the call goes on. A lost
// line (platform::LineLost) or a stop request (platform::Stopped) thrown by
// any poll below ends the call at once and passes to the caller, the program
// entry. One answer is acted on: a set-up (or --modem auto's questions) that
// gets no answer at all is taken for a modem left in a voice mode
// (modem/recovery.h); it is brought back and set up once more, and when it
// still says nothing the call ends there (CallEnd::silent, after "ath")
// instead of waiting for a ring that a silent modem cannot report. A modem
// that speaks no voice command set (or offers no voice format of ours) is
// told "ath" at once, and the line is not answered. A V.253 modem that
// neither DLE ! nor DLE ESC took out of voice reception (modem.h,
// reception_unended) gets no more playbacks: one line says so and "ath" goes
// at once, in a bounded wait; when that gets no answer either, one line says
// that the line may still be off hook, and the call ends as
// CallEnd::off_hook.
// *report gathers what the record of the run tells (report.h) as the call
// goes, so that it holds the call so far on every way out; with --report it
// is also written out, incomplete, once the modem is set up and once the
// ring wait is over, for a run that is killed outright later.
CallEnd machine(int16_t commid, const Options& options, RunReport* report);
