// Caller ID as the modem reports it once "AT#CID=1" has turned it on.
//
// The modem passes on the caller's details as tag lines, each framed like a
// verbose answer ("\r\nNMBR = 5551234\r\n"), once per call, between the first
// and the second ring report:
//
//   DATE = 1203        month and day
//   TIME = 1405        hour and minute
//   NMBR = 5551234     the number; "P" when the caller asked for privacy,
//                      "O" when the number is not available
//   NAME = JOHN DOE    the listing name, when the line sends one
//
// Lines and modems differ: the tags come in any order, with or without
// spaces around the "=", as one block between a single pair of CR LFs or
// one frame per line, and on some lines before the first ring. "MESG" (a
// part of the packet the modem does not decode, in hex) and tags we do not
// know are skipped. Nothing at all comes when the packet was damaged.
//
// CallerIdReader is handed every byte a wait for modem text gathers, and
// splits them into lines itself (at CR or LF), so the tags are taken whatever
// the dialogue makes of the text around them. It holds everything in fixed
// buffers; nothing is allocated.
#pragma once

constexpr int kMaxCallerText = 40;  // characters kept of a number or a name

struct CallerId {
    char date[5] = "";                     // "MMDD" as sent, or empty
    char time[5] = "";                     // "HHMM" as sent, or empty
    char number[kMaxCallerText + 1] = "";  // as sent ("P", "O" included), or empty
    char name[kMaxCallerText + 1] = "";    // empty when none was sent
};

class CallerIdReader {
public:
    // One byte of modem text (NUL bytes are not passed on). Returns true when
    // it ended a line "ERROR": the modem refused the command just sent.
    bool take(char byte);
    // The modem's report of a caller comes in one burst. The dialogue calls
    // this after each wait for modem text ends (on a ring, an answer or the
    // idle limit): a tag line after it starts a new report, so the details
    // of an earlier call that gave up never mix with this one's.
    void next_report() { new_report_ = true; }
    // Drops what has been reported so far.
    void forget();

    // True while the line being gathered has the form of a tag line ("NAME =
    // ..." so far). What such a line holds is the caller's text, not an
    // answer of the modem: a caller named HERRING is not a ring.
    bool in_tag_line() const { return tag_line_; }
    // Counts the tag lines taken (DATE, TIME, NMBR and NAME); it changes when
    // something new was reported.
    unsigned tags_taken() const { return tags_; }
    // True once a line "ERROR" has been seen since clear_error().
    bool saw_error() const { return error_; }
    void clear_error() { error_ = false; }

    const CallerId& caller() const { return caller_; }

private:
    void end_line();

    static constexpr int kMaxLine = 80;  // longer lines are cut; real ones are far shorter
    char line_[kMaxLine + 1] = {};
    int length_ = 0;
    bool tag_line_ = false;  // line_ so far is a tag, spaces and "="
    bool new_report_ = false;
    bool error_ = false;
    unsigned tags_ = 0;
    CallerId caller_;
};

// The number in words for the console: "private" for P, "unknown" for O or
// when no number came, else the number as sent.
const char* caller_number_text(const CallerId& caller);
