// The SIP line: the answering machine's telephone line when it is a SIP
// account instead of a modem (--line sip --sip-account FILE).
//
// What the answering script does with a line, over SIP: wait for a call
// (an INVITE, answered 180 Ringing), let it ring (--rings times the ring
// cycle, kRingCycleMillis: the caller hears the ringing the modem's caller
// would), answer (200 OK with our SDP), play a message file, sound a tone,
// record until a key, the caller's hang-up or a limit, and hang up (BYE).
// Every SIP message is traced on the console as the modem's commands are
// ("sending: 180 Ringing (INVITE)", "got: BYE sip:..."); see trace.h.
//
// The voice goes in 20-ms RTP packets paced by an absolute clock
// (pacer.h); while the call is answered a packet goes every tick, of the
// message played, the tone, or silence while recording. The caller's voice
// is put in order by the jitter buffer (jitter_buffer.h) and written as a
// message file in the call's voice format, "ulaw" for PCMU and "alaw" for
// PCMA (voice_files.h). The caller's keys come from RFC 4733
// telephone-events and from SIP INFO.
//
// This header is the layer's whole face: the SIP library's names stay
// inside the layer, which alone links the library.
//
// Failure contract: start() gives one console line and false when the line
// cannot be had (the address taken, the registration refused or never
// answered); the program then ends with its own status. After it nothing
// throws but platform::Stopped on a stop signal, and every peer's fault (a
// malformed message, an offer without our codecs, a caller gone) is a
// console line and an outcome.
#pragma once

#include "modem/voice_format.h"
#include "platform/file.h"
#include "sip/account.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace sip_line {

// One ring of a telephone line: how long a --rings count lasts.
constexpr int64_t kRingCycleMillis = 6000;

// How long the first registration is waited for before the line gives up
// (the library sends the REGISTER again meanwhile, at 0.5, 1, 2 and 4 s).
constexpr int64_t kRegisterWaitMillis = 8000;

// The record tone: as the modem's, 1000 Hz for 0.7 s.
constexpr unsigned kToneHz = 1000;
constexpr unsigned kToneMillis = 700;

struct CallerInfo {
    std::string number;  // the From URI's user part
    std::string name;    // the From header's display name
};

enum class PlayEnd {
    played,       // to its end
    key,          // a key came and stop_on_key was asked
    caller_gone,  // the caller hung up
    not_played,   // no such file, or not readable (the console said so)
    watched,      // the Watch ended it
};

enum class RecordEnd {
    key,          // the caller pressed a key: RecordResult::key
    caller_gone,  // the caller hung up
    limit,        // max_bytes of voice, or as long as that much voice lasts
    watched,      // the Watch ended it (it has told why)
};

// Who follows a playback, a recording or a pause as it goes, for the layer
// above: once it is given, the caller's keys are its to take (take_key),
// and it says when the step ends. Its calls come on the line's own thread,
// between two packets, and may take keys but start no other step.
class Watch {
public:
    // Once a tick (kPacketMillis), after what came in it was handled.
    // True: the step ends now.
    virtual bool tick() = 0;
    // The caller's voice as it goes into a recording's file, in order
    // (after the jitter buffer, a lost packet as the codec's silence).
    virtual void voice(const uint8_t* data, size_t n) {
        (void)data;
        (void)n;
    }

protected:
    ~Watch() = default;
};

struct RecordResult {
    RecordEnd end = RecordEnd::caller_gone;
    char key = 0;
    uint64_t bytes = 0;  // voice bytes received into the file
    bool made = false;   // the file was made (false: what stands there is not this call's)
    bool whole = false;  // and holds every byte received
};

class Line {
public:
    explicit Line(const Account& account);
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    // Takes the listen address and registers (when there is a registrar).
    bool start();
    // The address the line listens on ("127.0.0.1:5070"), after start().
    std::string local_address() const;
    // Waits for the next call, at most max_millis (negative: for ever); true
    // once one rings, with its caller. given_up, when given, is asked after
    // each handler of the watched descriptor: true ends the wait, no call.
    // A call that rings already (not answered yet) is the one returned, at
    // once and untold: the line's user may wait for it, then hand it on.
    bool wait_for_call(CallerInfo* caller, int64_t max_millis = -1,
                       const std::function<bool()>& given_up = {});
    // A descriptor of the program's own, watched from every wait of the
    // line: on_readable(arg) is called whenever fd can be read (or is at its
    // end), between the line's own handlers. One at a time; unwatch(), or
    // the line's end, stops it.
    void watch(int fd, void (*on_readable)(void* arg), void* arg);
    void unwatch();
    // Keeps the line (SIP answered, the registration refreshed, a call
    // that rings left ringing) until done() holds, asked after every
    // handler of the watched descriptor, or max_millis (negative: for
    // ever) have passed. Returns done().
    bool idle(const std::function<bool()>& done, int64_t max_millis = -1);
    // Lets it ring rings × kRingCycleMillis (0: answer at once). False when the caller gave up
    // meanwhile (a CANCEL): a call not answered.
    bool ring(int rings);
    // 200 OK. False when the call has ended or could not be answered.
    bool answer();
    // The call's voice format (after answer()).
    const VoiceFormat& voice_format() const;

    // watch, when given, takes the keys in place of stop_on_key.
    PlayEnd play(const char* path, bool stop_on_key, Watch* watch = nullptr);
    // The recording a record() left open in *in, played under its name.
    PlayEnd play(platform::InFile* in, const char* name);
    PlayEnd tone(unsigned hz, unsigned millis);
    // Silence to the caller for millis, or until the watch ends it.
    PlayEnd pause(int64_t millis, Watch* watch);
    // live, when given, is kept up to date as the recording goes (the file
    // made, and whole so far), for a caller whom a stop signal interrupts.
    // watch, when given, takes the keys: a key ends the recording only when
    // the watch says so. replay, when given, is left open on the file made,
    // for play(replay, path).
    RecordResult record(const char* path, uint64_t max_bytes, RecordResult* live = nullptr,
                        Watch* watch = nullptr, platform::InFile* replay = nullptr);
    // BYE (or, before the answer, 480); the media closed.
    void hang_up();

    bool caller_gone() const;
    // The caller's next key, in the order they came.
    bool take_key(char* key);
    // From now on the trace of a digit key says "got: key, a digit (INFO)",
    // not which: the owner's access code is keyed on this line.
    void hide_digits();

private:
    struct Parts;
    std::unique_ptr<Parts> p_;
};

}  // namespace sip_line
