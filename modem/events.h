// What the modem's event codes mean to the owner: the byte after a DLE in
// voice reception, as the code that ended a recording. The one home of these
// meanings in the C++ programs; answer's console and its record (--report)
// both take them from here, and answerd and the inbox show the record's words.
//
// The codes, in either command set unless said: '0' to '9', '*', '#' and 'A'
// to 'D' a touch-tone key; 'b' busy tone and 'd' dial tone; 's' silence from
// the start and 'q' silence after speech; 'c' a fax machine's calling tone and
// 'e' a data modem's; 'a' and 'f' answer tones; 'h' the local handset put
// down; 'o' and 'u' the modem's buffer overrun and underrun; and in the V.253
// set 'l' the loop current's break (the far end hung up, on lines that signal
// it) and 'H' the local handset lifted: the owner took the call.
//
// The owner's words for why a recording ended, the same in the record,
// answerd's log, its list and its inbox: "caller's key K" for a touch-tone
// key, "silence", "caller hung up" (busy or dial tone, the loop current's
// break: the line is free again), "the owner took the call", "a fax machine
// called", "a data modem called", "answer tone", "the handset was put down",
// "modem buffer overrun", "modem buffer underrun", and "modem event N" for
// any other code, N its byte as a signed number as the console prints it.
#pragma once

#include "modem/session.h"

#include <string>

// The owner's words for a caller who has hung up: a busy or dial tone, a
// broken loop, or a SIP line's BYE.
inline constexpr const char* kCallerHungUp = "caller hung up";

// The caller's key the code is, or '\0': '#' to '9' (the codes the console
// reports as "User pressed", which take in '*', '#' and the digits) and the
// touch-tone keys 'A' to 'D'.
char caller_key(int code);

// The codes that say the caller has gone, for the console: "busy tone",
// "dial tone" or "silence" (from the start, or after speech); in the V.253
// set also "loop current break" (lines that signal the far end hanging up
// so); else nullptr.
const char* caller_gone(int code, CommandSet set);

// The V.253 set's handset lifted on the line: the owner took the call.
bool owner_took_call(int code, CommandSet set);

// Why a recording that this event ended ended, in the owner's words.
std::string event_reason(int code, CommandSet set);
