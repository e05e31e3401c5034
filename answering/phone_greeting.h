// Messages by phone: the owner records a new first greeting (the menu's key
// 5, remote_session.h).
//
// The prompt "remote-greeting-record" ("Record your greeting after the tone.
// Press pound when done."), the record tone, and the recording into a
// temporary file beside the greeting (kGreetingTake) until a key (# or any
// other), the caller's silence (the modem's event, or in the V.253 set the
// program's own measure: messages.h) or kMaxGreetingSeconds; then its
// playback, and "remote-greeting-choice" ("Press 1 to keep it, 2 to record
// again."), waited for twice as the menu is. 1 keeps it: the recording is
// renamed over the greeting file that the next call in this voice format
// plays (greeting_file(kGreeting1, format): greet1.msg for the Rockwell
// format, greet1.<format>.msg for the others), mode 0660, a greet1.msg it
// replaces set aside as kPreviousGreeting1 first, and
// "remote-greeting-kept" says so; answerd makes the other formats from it
// before the next call. 2 records it again. Anything else, or no key, leaves
// the greeting as it was, the recording removed.
//
// Console lines: "Recording a new first greeting", the recording's and the
// playback's lines, then one of "Key 1: the new greeting is kept as
// greet1.u8.msg", "Key 2: the greeting again", "The greeting is not changed",
// or "Cannot keep the new greeting as greet1.u8.msg: <why>" (and the prompt
// "remote-greeting-not-kept").
//
// Failure contract: as the session's: a prompt or a file that cannot be
// played or written is told in one line and the session goes on; a lost line
// or a stop request passes through, with the temporary recording left
// behind (the next greeting recorded replaces it). Nothing here touches the
// greeting until the owner keys 1.
#pragma once

#include "answering/phone_line.h"
#include "messages/messages.h"

#include <string>

constexpr const char* kGreetingTake = ".greet1.by-phone.msg";
constexpr const char* kPreviousGreeting1 = "greet1.previous.msg";
constexpr long kMaxGreetingSeconds = 120;

struct GreetingDone {
    std::string kept;   // the greeting file the new greeting was kept as; empty: none
    bool gone = false;  // the caller went (busy or dial tone, the loop's break)
};

// *listen: the session's keys (what waits in it comes first); prompts: the
// installed prompts' folder (remote_session.h).
GreetingDone record_greeting(PhoneLine& line, const std::string& prompts, Listen* listen);
