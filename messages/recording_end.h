// How a recording ends by what the caller keys or leaves unsaid, the same
// on every line (the modem's receive loop, messages.h, and the SIP line's):
// the remote code's tries keyed into a recording, and the silence a level
// meter finds (silence_meter.h).
//
// Failure contract: pure logic and console lines; nothing here throws.
#pragma once

#include "messages/code_entry.h"
#include "messages/messages.h"
#include "modem/silence_meter.h"

// The recording of a call in which the caller may key the remote code: a
// digit does not end the recording at once, whether or not it begins the
// code; the digits that follow within kCodePause decide. Every digit takes
// this one path and waits the pause, so neither the path nor the time tells
// the caller which digit begins the code. The code keyed: "Stopped
// recording: the remote code was keyed (****)", RecordEnd::remote_code,
// kStopKeyPending. A wrong code begun in this recording: one line, and its
// first digit ends the recording as any key does, shown as '*' (RecordEnd::
// event, the stop code 42); one begun before it: one line, and the
// recording goes on.
class CodeInRecording {
public:
    explicit CodeInRecording(CodeEntry* code) : code_(code) {}

    // A key (an event's code). False when it is no part of a try: it ends the
    // recording as any event does. True when the try took it; *done then
    // says whether the recording ends here, with *end and *key set.
    bool event(signed char k, RecordEnd* end, signed char* key, bool* done);
    // Between keys, while a try waits for its next digit: true when the
    // recording ends here, with *end and *key set.
    bool idle(RecordEnd* end, signed char* key);

private:
    bool decided(RecordEnd* end, signed char* key);
    CodeEntry* code_;
    bool own_ = false;  // the try under way began in this recording
};

// The end of a recording that the meter found silent, as the modem's own
// silence event would end it: RecordEnd::event, and the line "Stopped
// recording after 5 s of silence (below -40 dBm0): 115". Returns the stop
// code, the meter's event ('s' or 'q').
int silence_heard(const SilenceMeter& meter, RecordEnd* end);
