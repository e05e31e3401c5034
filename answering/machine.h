// The answering script: one call, from preparing the line to hanging up.
#pragma once

#include "answering/options.h"
#include "answering/phone_line.h"
#include "answering/report.h"
#include "messages/greeting_file.h"

// Message files, in the current directory (the greetings' names in
// greeting_file.h).
constexpr const char* kRecording = "test.msg";

// One call, phase by phase, over a line (phone_line.h: the modem,
// modem_line.h, or a SIP account, sip_phone_line.h): prepare (the line set
// up), get ready (caller ID, the lists, the remote code), wait for the call
// (the ring wait and the caller screened; a blocked caller ends here), the
// rings still due, pick up (a caller gone before it ends the call, no
// message), greet (the first
// greeting, which may take the remote code: messages by phone from there),
// challenge (with --challenge, a caller not on the allow list: no key, and
// the call ends; challenge.h), record (the caller into test.msg, which may take the code too), and after
// the message (the caller's key told, the second greeting and the
// recording played), each call ending with the hang-up. The options change
// only what they name; the command set and the voice format are those the
// line's set-up found (prepare_modem, modem_choice.h, on the modem).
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
CallEnd machine(PhoneLine& line, const Options& options, RunReport* report);

// One call on a line that machine() (or the caller, with line.set_up) has
// set up already: the phases from get ready on. A line may take call after
// call so, each with a report of its own.
CallEnd take_call(PhoneLine& line, const Options& options, RunReport* report);
