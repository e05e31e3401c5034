// What the modem's event codes mean to the owner: the byte after a DLE in
// voice reception, as the code that ended a recording. The one home of these
// meanings in the C++ programs; answer's console and its report (--report)
// both take them from here.
//
// The words are the owner's, the same in the report, answerd's log, its list
// and its inbox: "caller's key K" for a touch-tone key, "silence", "caller
// hung up" (busy or dial tone, or the loop current's break: the line is free
// again), and "modem event N"
// for any other code, N its byte as a signed number as the console prints it.
#pragma once

#include "modem/session.h"

#include <string>

// The caller's key the code is, or '\0': '#' to '9' (the codes the console
// reports as "User pressed", which take in '*', '#' and the digits) and the
// touch-tone keys 'A' to 'D'.
char caller_key(int code);

// The codes that say the caller has gone, for the console: "busy tone",
// "dial tone" or "silence" (from the start, or after speech); in the V.253
// set also "loop current break" (lines that signal the far end hanging up
// so); else nullptr.
const char* caller_gone(int code, CommandSet set);

// Why a recording that this event ended ended, in the owner's words.
std::string event_reason(int code, CommandSet set);
