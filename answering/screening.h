// Screening calls by caller ID: the owner's lists of callers to block and of
// callers to answer at once.
//
// A list is a text file with one entry a line:
//
//   5551234     a number, exactly; spaces, '-', '.', '(' and ')' in it are
//               only for the eye ("555 12 34", "(555) 123-4567")
//   0900*       a prefix: every number that begins with 0900
//   private     a caller who withheld the number (the line sent NMBR = P)
//   unknown     caller ID that came without a number (NMBR = O, or no NMBR)
//
// '#' starts a comment that runs to the end of the line; blank lines are
// nothing; "private" and "unknown" may be written in any case. A line that is
// none of these is reported with its line number and skipped (the first few,
// then how many more), so one typing error never makes the whole list void.
// A call of which the line gave no caller ID at all matches no entry: nobody
// can tell who it was.
//
// The list is read from the file at each look, in one pass through fixed
// buffers, and nothing of it is kept: an edit counts from the next look on,
// without a restart, and a list of any length costs time, not memory (100,000
// lines take a few milliseconds; bench/screening_bench).
//
// Failure contract: a list that cannot be read (missing, unreadable, not a
// plain file, a read error) matches nobody, and one console line says so; the
// call goes on as if there were no list. Nothing here throws.
#pragma once

#include "modem/caller_id.h"

constexpr int kMaxEntryText = 60;  // characters of an entry kept for the console

// Whether the modem reported anything of this call's caller (a number, the
// words for none, a name, the date): only then can a list match it.
bool caller_reported(const CallerId& caller);

// Reads the list at path once, to tell the owner at the start what is wrong
// with it: one line when it cannot be read, one per odd line (the first few,
// then a count). what names the list in those lines ("block list"). Returns
// false when it cannot be read.
bool check_list(const char* path, const char* what);

// Looks caller up in the list at path. Returns true when an entry matches,
// with the first such entry (as written, trimmed) in entry. Odd lines are
// skipped in silence (check_list has reported them); a file that cannot be
// read gives one line, as check_list's, and false.
bool find_in_list(const char* path, const char* what, const CallerId& caller,
                  char (&entry)[kMaxEntryText + 1]);

enum class Verdict {
    none,     // on neither list: the call is answered as --rings says
    allowed,  // on the allow list: answered at once
    blocked,  // on the block list and not on the allow list
};

struct Screened {
    Verdict verdict = Verdict::none;
    char entry[kMaxEntryText + 1] = "";  // the entry that matched
};

// The caller against both lists (either path may be null: no such list). The
// allow list wins: an owner who lets a number through means that number,
// even inside a blocked prefix.
Screened screen_caller(const char* allow_path, const char* block_path, const CallerId& caller);
