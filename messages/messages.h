// Voice messages: playing a message file to the modem and recording the
// modem's voice data into one.
//
// A message file is the voice data exactly as it travels to the modem: no
// header, no trailer, every data byte 0x10 stored as 0x10 0x10 (framing.h).
// Playback sends the file as it stands, but that a DLE without its second DLE
// (a file cut inside a pair, or one that is not a message file) gains it, so
// that no file can end the transmission or reach the modem as commands.
// Recording writes the received stream unchanged but for the event that ends
// it. File names are used as given (the machine uses names in the current
// directory).
#pragma once

#include "messages/code_entry.h"
#include "modem/key_queue.h"
#include "modem/session.h"
#include "modem/silence_meter.h"
#include "platform/file.h"

#include <cstdint>

// What the caller keys while a message plays or records (messages by phone).
// The keys come as the modem's events, between the voice data and in the
// waits for its answers; none is lost to a wait.
struct Listen {
    KeyQueue heard;             // as they came from the modem, not yet sorted
    KeyQueue keys;              // the keys (and other events) no code took, in order
    CodeEntry* code = nullptr;  // digits go to it first, while its outcome is open
    bool stop_on_key = false;   // a key in `keys` ends the playback at once
    bool cut = false;           // out: the playback was ended early by a key or the code

    // Moves what was heard through the code (when given) into `keys`.
    void sort(CodeEntry::Clock::time_point now) {
        while (!heard.empty()) {
            char c = heard.pop();
            if (!(code && code->key(c, now))) keys.push(c);
        }
        if (code) code->tick(now);
    }
    // The playback should end now.
    bool ends_playback() const {
        return (stop_on_key && !keys.empty()) ||
               (code && code->outcome() != CodeEntry::Outcome::open);
    }
};

// Stop code of a recording that ended because a key was pressed while the
// byte after a DLE was awaited ('q').
constexpr int kStopKeyDuringEscape = 113;
// Stop code of a recording that ended because a key was pending at the end of
// a pass: outside '#'..'9', so the machine reports no caller's key.
constexpr int kStopKeyPending = 0;

// Failure contract: a message file that cannot be opened, read, created or
// written is reported on the console and the operation goes on, so the modem
// always leaves its voice state. A lost line (platform::LineLost) or a stop
// request (platform::Stopped) from the serial layer passes through unchanged;
// the message file is closed (a recording flushed and kept) on the way out.

// "AT#VLS=2", "AT#VTX", the file's bytes, DLE ETX, and the wait for the
// modem's answer. A file that cannot be opened or read is reported in one
// console line and played as if it ended there, so the modem still leaves
// voice transmission.
void playmsg(int16_t commid, const char* filename);

// playmsg of a file already open in *in (a recording's own file, see
// recordmsg), under the name filename; *in is read to its end and closed.
void playmsg(int16_t commid, const char* filename, platform::InFile* in);

// The playback of a recording that this call could not make: the same
// commands and lines as playmsg of an empty file, with one line saying why
// ("Cannot play <filename>: not recorded in this call") instead of the file's
// bytes. Whatever stands at filename is left alone and is not sent: it is
// some earlier caller's message, or not a message at all.
void play_not_recorded(int16_t commid, const char* filename);

// Both in the session's command set: in the V.253 one "AT+VTX" alone (the
// line stays selected), the file's bytes, DLE ETX and the modem's OK or VCON.
void playmsg(int16_t commid, const char* filename, const VoiceSession& session);
void playmsg(int16_t commid, const char* filename, platform::InFile* in,
             const VoiceSession& session);
void play_not_recorded(int16_t commid, const char* filename, const VoiceSession& session);

// playmsg that listens to the caller meanwhile (*listen): the events that
// come during the playback and its end go through listen->sort(); once
// listen->ends_playback(), the rest of the file is not sent and the modem's
// buffer is emptied (DLE CAN) before DLE ETX, so that the caller's key cuts
// the playback short at once. The lines on the console are playmsg's.
void playmsg(int16_t commid, const char* filename, const VoiceSession& session, Listen* listen);

// What a recording left in its file.
enum class MessageKept {
    whole,    // every byte received is in the file
    cut,      // the file was made, but a write failed: it holds what came before
    nothing,  // the file could not be made; what stands at its name is not this recording
};

// Sounds the record tone, switches to voice reception and writes the voice
// data into a new file at filename (whatever stood there is replaced, never
// written through: platform/file.h) until the modem reports an event (its code byte is the
// stop code, printed as "Stopped recording because we got a: <code>") or a key
// is pressed (kStopKeyDuringEscape or kStopKeyPending). Then "ATX" and "ATV".
// A file that cannot be created or written is reported once; the recording
// still runs to its end and keeps whatever could be written. The data is
// written through to the file as it comes (platform/file.h), so a crash loses
// little of it.
int recordmsg(int16_t commid, const char* filename);

// How a recording ended.
enum class RecordEnd {
    event,         // the modem reported an event; the stop code is its code byte
    key,           // a console key (kStopKeyDuringEscape or kStopKeyPending)
    length_limit,  // max_seconds of voice data came (kStopKeyPending)
    not_started,   // V.253: no CONNECT to AT+VRX; the file is made empty (kStopKeyPending)
    remote_code,   // the caller keyed the remote code (kStopKeyPending): no message to keep
    hung_up,       // a SIP line's caller ended the call (BYE); no modem, no stop code
};

// recordmsg with a limit on the message's length: once max_seconds seconds of
// voice data have come (seconds of the Rockwell format's bytes_per_second,
// modem/voice_format.h; a doubled DLE counting as one byte), the recording
// ends as a console key would end it, with
// the line "Stopped recording at the length limit of <max_seconds> s".
// max_seconds 0 is no limit. *end (when given) says how the recording ended,
// *kept (when given) what the file holds, set also when a stop or a lost line
// ends the recording. *replay (when given) is left open on
// the file this recording made, so that its playback plays exactly it, even
// if something else comes to stand at filename; it is closed when nothing
// could be made (MessageKept::nothing).
int recordmsg(int16_t commid, const char* filename, long max_seconds, RecordEnd* end,
              MessageKept* kept = nullptr, platform::InFile* replay = nullptr);

// recordmsg in the session's command set, max_seconds counted in the
// session format's bytes a second. In the V.253 set the data's level is
// measured in every format the meter reads (silence_meter.h): a caller
// silent for kSilenceSeconds (silence.h) ends the recording as the modem's
// silence event would, whether or not the modem reports it. In that set: the beep
// "AT+VTS=[1000,0,70]" (waited for as the Rockwell tone is), the line
// "Recording into file ...", "AT+VRX", the voice data as above, and then the
// end of the reception (end_receive, modem.h): no ATX or ATV, which would
// restore Rockwell state. When the modem does not answer CONNECT to
// "AT+VRX", one line says so ("Cannot record into test.msg: the modem did not
// start recording (no CONNECT to AT+VRX)"), the file is made empty (it is
// this call's message, and holds nothing), and, the modem being still in
// command state, nothing is sent to end a reception.
int recordmsg(int16_t commid, const char* filename, long max_seconds, RecordEnd* end,
              MessageKept* kept, platform::InFile* replay, const VoiceSession& session);

// The same for a call in which the caller may key the remote code (*code;
// nullptr: none). The code's first digit does not end the recording: it goes
// on while the digits that follow make a try (code_entry.h). The code keyed:
// "Stopped recording: the remote code was keyed (****)", RecordEnd::remote_code.
// A wrong code begun in this recording: one line, and its first digit ends
// the recording as any key does, shown as '*' (the stop code 42), so the
// trace never shows a key of the code. Any other key ends it as always.
int recordmsg(int16_t commid, const char* filename, long max_seconds, RecordEnd* end,
              MessageKept* kept, platform::InFile* replay, const VoiceSession& session,
              CodeEntry* code);

// Replaces the message at filename by an empty one (a new file of ours, as a
// recording makes it): what a call in which the remote code was keyed
// leaves, since the code's tones are in its recording. *replay is closed.
void discard_message(const char* filename, platform::InFile* replay);

// The receive loop of a recording, on its own so that it can be driven
// directly (the fuzz target feeds it arbitrary modem streams): creates
// filename and writes the voice data the modem sends into it until an event
// or a key; returns the stop code. The file is closed on return and on every
// exception.
int receive_voice(int16_t commid, const char* filename);

// The same, ending also once max_bytes data bytes have come (0: no limit);
// *end says how it ended, *kept and *replay (when given) as for recordmsg
// (*kept set also when a stop or a lost line ends the recording, the
// exception then going on).
int receive_voice(int16_t commid, const char* filename, long max_bytes, RecordEnd* end,
                  MessageKept* kept = nullptr, platform::InFile* replay = nullptr);
// And with the remote code (recordmsg above).
int receive_voice(int16_t commid, const char* filename, long max_bytes, RecordEnd* end,
                  MessageKept* kept, platform::InFile* replay, CodeEntry* code);
// And with a meter of the data's level (nullptr: none, as above): once it
// finds the data silent (silence_meter.h), the recording ends as the
// modem's silence event would end it: RecordEnd::event, the stop code the
// event's ('s' silence from the start, 'q' after sound), and the line
// "Stopped recording after 5 s of silence (below -40 dBm0): 115".
int receive_voice(int16_t commid, const char* filename, long max_bytes, RecordEnd* end,
                  MessageKept* kept, platform::InFile* replay, CodeEntry* code,
                  SilenceMeter* meter);
