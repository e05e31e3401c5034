// The messages in answerd's messages folder, as the owner hears them by
// phone: which there are, in which order, in which voice format each was
// recorded, which the owner has heard, and setting one aside.
//
// A message is NAME.msg, a regular file (a link or anything else at such a
// name is left out, as are names that start with '.'); beside it answerd
// keeps NAME.log (the call's log), NAME.wav (its sound file), NAME.report
// (answer's record of the call) and, once it was played, NAME.played (the
// owner's mark, shared with the inbox). The
// order is the owner's: the new ones (no NAME.played) first, newest first,
// then the ones heard, newest first; newest by the file's modification time
// (answerd files each message as its call ends), then by name.
//
// A message deleted by phone is never lost by a key alone: its files move
// into DIR/deleted/ (made when first needed), out of every list, the folder
// the served inbox sets its deleted messages aside in too; the owner takes
// it back from there (the inbox's Restore), and answerd empties it of what
// was set aside more than 30 days ago.
//
// Failure contract: nothing here throws; a folder or file that cannot be
// read or moved is told through the `why` texts (strerror, or what is
// wrong), and the caller says so and goes on.
#pragma once

#include "modem/voice_format.h"

#include <string>
#include <vector>

// The folder of the messages set aside, in DIR (answerd's deleted.py names it
// the same).
constexpr const char* kDeletedFolder = "deleted";
constexpr const char* kRecordSuffix = ".report";  // NAME.report: answer's record of the call
// answerd's copies of the messages in another voice format than their own,
// for a call in that format: dir/.phone/NAME.FORMAT.msg (made once the
// modem has changed its format; see answerd's phone_copies).
constexpr const char* kPhoneCopies = ".phone";

struct PhoneMessage {
    std::string stem;  // NAME, without ".msg"
    bool heard = false;
    long long mtime_ns = 0;
};

// The messages in dir, in the owner's order. False (with *why) when dir
// cannot be read.
bool list_phone_messages(const std::string& dir, std::vector<PhoneMessage>* out, std::string* why);

// The voice format of a message filed without its record (NAME.report,
// whose "format" answering/report.h reads), as the older answerd that filed
// it noted it in NAME.log (its line "answerd: voice format: FORMAT"); the
// Rockwell format when the log says nothing of it (or there is none), as
// answerd reads it.
const VoiceFormat& phone_message_format(const std::string& dir, const std::string& stem);

// The copy of NAME.msg in format that answerd keeps, when it is there (a
// regular file, not a link): its path; else the empty string.
std::string phone_copy(const std::string& dir, const std::string& stem, const VoiceFormat& format);

// Marks NAME as heard (NAME.played, empty). False (with *why) when it
// cannot be made.
bool mark_heard(const std::string& dir, const std::string& stem, std::string* why);

// Moves NAME.msg and the files beside it into dir/deleted/. False
// (with *why) when NAME.msg could not be moved; it then stays where it was.
bool set_aside(const std::string& dir, const std::string& stem, std::string* why);
