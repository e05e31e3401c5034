// Messages by phone: the call of an owner who keyed the access code (during
// the first greeting or the recording, code_entry.h).
//
// The owner hears how many messages there are, then each message, the new
// ones first, newest first (messages/phone_messages.h), each after a short
// prompt and followed by the menu. With the announcements (answer's default)
// the count tells how many are new too, and each message's prompt is
// followed by the day and time it came and the caller's number
// (answering/announcement.h), each part a playback of its own; they come
// from the call's record that answerd keeps beside the message
// (NAME.report: "answered", "caller_number"), else from the message file's
// modification time, with no caller. Without them the count is "You have
// three messages." and each message's prompt "Message." alone.
//
// Keys, at any moment (a key cuts the prompt or message playing short, and
// the parts of an announcement still to come; keys that come faster than
// the prompts wait their turn):
//   1  the message again        2  the next one
//   3  delete it: set aside in DIR/deleted, never lost by a key alone
//   5  record a new first greeting (phone_greeting.h)
//   7  the previous one         9 or #  the end
// A message played to its end is marked heard (NAME.played). A message in
// another voice format than the call's cannot be played on this line: one
// line and a prompt say so, and the session goes on. When the menu has been
// played twice without a key, or the caller goes (busy or dial tone, the
// loop current's break), the session ends. The caller then hangs up the
// line ("ath", the machine's).
//
// The prompts are message files (remote-*.msg, see prompt_file in
// messages/greeting_file.h): the owner's own in the current directory, else
// the installed ones (kPromptsDir). A prompt that cannot be played is told
// in one line, as any message is, and the session goes on without it.
//
// Failure contract: as the machine's (machine.h): the modem's answers are
// traced and not acted on; a lost line or a stop request passes through.
// Files that cannot be read or moved are told in one line each.
#pragma once

#include "answering/phone_line.h"
#include "messages/messages.h"

#include <string>

struct RemoteDone {
    int heard = 0;         // messages played to their end
    int deleted = 0;       // messages set aside
    std::string greeting;  // the file a new first greeting was kept as; empty: none
};

// keys: what the caller keyed after the code, still to act on; announce:
// the announcements are on.
RemoteDone remote_session(PhoneLine& line, const std::string& dir, const std::string& prompts,
                          KeyQueue* keys, bool announce);

// Where the installed prompts are: share/answer/prompts beside the bin/ the
// program runs from (/usr/share/answer/prompts for /usr/bin/answer).
std::string installed_prompts();
