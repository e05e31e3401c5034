// answer's record of one run, for the programs that run it (--report FILE).
//
// The console's lines are for people; a program reads this record instead:
// one "key=value" line per fact, every key on every record, in a fixed order.
// The keys, their values and their order are a stable interface, listed once,
// in man answer (packaging/man/answer.1.md, THE REPORT): keys are only ever
// added, at the end, just before "complete", which stays the last. Values
// never hold a line break: any byte outside printable ASCII is written as
// '?'.
//
// The record is written as its facts become known: once the modem is set up
// (the command set and the voice format), once the ring wait is over (the
// caller), and at the end of the run. Only the last says "complete=yes", with
// the run's status and its end; the ones before say "complete=no" and leave
// those empty, so that a run killed outright (SIGKILL, a crash) or one that
// could write no more (a full disk) still leaves what it knew.
//
// Failure contract: write_report writes the record whole or not at all: a
// temporary file beside FILE, synced, then renamed over it. When that fails,
// nothing is left beside FILE, the record written before (if any) stays, and
// the run's exit status is unchanged; the record of the end then says why in
// one console line, while those on the way fail in silence (the end tries
// again, and tells).
#pragma once

#include "messages/messages.h"
#include "modem/session.h"
#include "modem/voice_format.h"

#include <ctime>
#include <string>

struct RunReport {
    bool complete = false;  // the run has ended: its status and the end are known
    int status = 0;
    CommandSet commands = CommandSet::rockwell;  // the record's "modem"
    const char* format = "rockwell";             // the voice format's name (modem/voice_format.h)
    int rings = 0;
    std::string caller_number = "unknown";
    std::string caller_name;
    bool recording = false;  // the recording began: test.msg is this run's
    bool recorded = false;   // and it ended by itself (no stop signal, no lost line)
    int stop_code = 0;       // when recorded: the recording's stop code
    RecordEnd end = RecordEnd::key;
    MessageKept kept = MessageKept::nothing;
    std::time_t started = 0;
    std::time_t answered = 0;     // 0: not answered
    std::string blocked;          // the block list's entry that matched the caller; empty: none
    std::string allowed;          // the allow list's entry that matched; empty: none
    const char* remote = "";      // messages by phone: "session", "refused" (three wrong codes)
    int remote_wrong = 0;         // wrong codes keyed
    int remote_full_wrong = 0;    // of them, those of as many digits as the code
    int remote_heard = 0;         // messages played to their end by phone
    int remote_deleted = 0;       // messages set aside by phone
    const char* line = "modem";   // the record's "line": "modem" or "sip"
    std::string challenge;        // --challenge: "passed", "no key"; empty: not challenged
    std::string remote_greeting;  // by phone: the file a new first greeting was kept as
};

// The record's text, the message measured by the caller: message_bytes as
// stored, data_bytes its voice data. `ended` is the time of writing, told
// (as the status is) only in a complete record.
std::string report_text(const RunReport& report, long message_bytes, long data_bytes,
                        std::time_t ended);

// Measures the recording (when this run made one) in `recording`, and writes
// the record atomically to path. Returns false when it could not be written,
// after one console line when the record is complete.
bool write_report(const char* path, const RunReport& report, const char* recording);

// What a record says of who called, when, and in which voice format, for
// messages by phone: answerd keeps each call's record beside its message
// (NAME.report).
struct RecordedCall {
    std::string caller_number;            // as the record has it; empty: none
    std::time_t answered = 0;             // 0: none, or not a time as the record writes it
    const VoiceFormat* format = nullptr;  // the message's; nullptr: none, or not one of the table
};

constexpr size_t kMaxRecordRead = 8192;  // a record is a few hundred bytes

// Reads the record at path: only a regular file (never a link, and never
// waited on, a FIFO being refused), at most its first kMaxRecordRead bytes.
// False when there is no such file or it cannot be read; *call then stays
// as it was.
bool read_recorded_call(const std::string& path, RecordedCall* call);
