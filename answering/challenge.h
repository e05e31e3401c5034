// The challenge of a caller the owner does not know (--challenge): a recorded
// voice does not press keys, a person does.
//
// After the first greeting the caller hears the prompt "challenge" ("To leave
// a message, press any key now.", a prompt file as those of messages by
// phone: the owner's own in the current directory, else the installed one).
// A touch-tone key during it, or within kChallengeWaitMs of its end, lets the
// caller record; that key is only the answer to the challenge: it is not in
// the message (the recording begins after it, with the tone), and it is never
// a digit of the remote code. No key, or a caller who goes meanwhile (busy or
// dial tone, the loop current's break, a SIP BYE), and the caller is turned away: the
// machine hangs up and keeps no message.
//
// Console lines: "Challenging the caller: a key within 5 s lets them leave a
// message" first; the prompt's playback as any message's; then "A key came:
// the caller may leave a message", "No key within 5 s of the challenge:
// hanging up", or "The caller has gone (<event>) during the challenge:
// hanging up". The key itself is not shown.
//
// Failure contract: as the machine's (machine.h): a prompt that cannot be
// played is told in one line and the wait for the key still runs; a lost line
// or a stop request passes through.
#pragma once

#include <string>
#include "answering/phone_line.h"

constexpr long kChallengeWaitMs = 5000;

enum class Challenged {
    passed,  // a key came: the caller may record
    no_key,  // none came (or the caller went): turned away
};

// The record's words for the outcome ("passed", "no key").
const char* challenged_text(Challenged outcome);

// The prompt from `prompts` (the installed ones, remote_session.h), and the
// wait for the key, on the call's line.
Challenged challenge_caller(PhoneLine& line, const std::string& prompts);
