#include "messages/messages.h"

#include "modem/framing.h"
#include "modem/modem.h"
#include "platform/file.h"
#include "serial/serial.h"

#include <chrono>
#include <iostream>

namespace {

// The Rockwell playback: one byte at a time, each handed over once the line
// has taken the one before (sendchar), so that one byte is in flight.
// Returns with listen->cut set when the caller's key ended it.
void send_bytewise(int16_t commid, platform::InFile& in, framing::LineGuard* guard,
                   Listen* listen) {
    uint8_t out[4];
    char heard;
    for (int temp = in.get(); temp >= 0; temp = in.get()) {
        size_t n = guard->put(uint8_t(temp), out);
        if (!listen) {
            for (size_t i = 0; i < n; ++i) sendchar(commid, char(out[i]));
            continue;
        }
        for (size_t i = 0; i < n; ++i)
            if (sendchar_take(commid, char(out[i]), &heard)) listen->heard.take(uint8_t(heard));
        listen->sort(std::chrono::steady_clock::now());
        if (listen->ends_playback()) {
            listen->cut = true;
            return;
        }
    }
}

// The V.253 playback, whose modems hold a buffer of their own: the file in
// steps, each handed over at once when the line has taken the step before,
// and each so long that a step and what the line may still hold (the bytes
// in flight, serial.h) are at most kStepSeconds of voice. A key that comes
// while a step goes out ends the playback before the next one.
constexpr unsigned kStepsPerSecond = 10;  // kStepSeconds: 0.1 s
constexpr size_t kMaxStep = 2048;

void send_in_steps(int16_t commid, platform::InFile& in, framing::LineGuard* guard,
                   const VoiceFormat& format, Listen* listen) {
    size_t step = format.bytes_per_second / kStepsPerSecond;
    step = step > kBytesInFlight ? step - kBytesInFlight : 1;
    if (step > kMaxStep - 4) step = kMaxStep - 4;
    char bytes[kMaxStep];
    char heard[64];
    for (;;) {
        size_t n = 0;
        uint8_t out[4];
        for (int temp = 0; n < step && (temp = in.get()) >= 0;) {
            size_t k = guard->put(uint8_t(temp), out);
            for (size_t i = 0; i < k; ++i) bytes[n++] = char(out[i]);
        }
        if (n == 0) return;
        size_t got = await_sent(commid, listen ? heard : nullptr, listen ? sizeof heard : 0);
        if (listen) {
            for (size_t i = 0; i < got; ++i) listen->heard.take(uint8_t(heard[i]));
            listen->sort(std::chrono::steady_clock::now());
            if (listen->ends_playback()) {
                listen->cut = true;
                return;
            }
        }
        send_bytes(commid, bytes, n);
    }
}

// The playback of filename (of *opened instead, when given), or, when refusal
// is given, of nothing, with one line giving the refusal as the reason.
void play(int16_t commid, const char* filename, const char* refusal, const VoiceSession& session,
          platform::InFile* opened = nullptr, Listen* listen = nullptr) {
    if (session.commands == CommandSet::rockwell) commout(commid, "AT#VLS=2");
    int started = start_transmit(commid, session.commands);
    std::cout << "Playing file " << filename << "..." << std::endl;
    // A V.253 modem that did not answer CONNECT is still in command state,
    // where the file's bytes would be taken for commands, and DLE ETX for the
    // start of one: neither is sent. (The Rockwell script has always gone
    // ahead.)
    bool not_started = session.commands == CommandSet::v253 && started != kResultConnect;
    if (!refusal && not_started) refusal = "the modem did not start playing (no CONNECT to AT+VTX)";

    platform::InFile own;
    platform::InFile& in = opened ? *opened : own;
    if (refusal) {
        std::cout << "Cannot play " << filename << ": " << refusal << std::endl;
    } else if (opened ? opened->is_open() : in.open(filename)) {
        // A message file is already in line form, its data DLEs doubled, and
        // goes out as it stands. The guard only gives a DLE without its second
        // half the missing one (the lone-DLE rule, framing.h): a recording cut
        // inside a pair (a full disk), or a file that is not what it claims,
        // which could otherwise end the transmission early (DLE ETX) and talk
        // to the modem in command mode, or take our closing DLE ETX as data.
        framing::LineGuard guard;
        if (session.commands == CommandSet::v253)
            send_in_steps(commid, in, &guard, *session.format, listen);
        else
            send_bytewise(commid, in, &guard, listen);
        uint8_t out[4];
        if (in.failed())
            std::cout << "Cannot read " << filename << ": " << in.reason() << std::endl;
        size_t n = guard.finish(out);
        for (size_t i = 0; i < n; ++i) sendchar(commid, char(out[i]));
        // What the modem holds of the file is not played either.
        if (listen && listen->cut) {
            sendchar(commid, char(framing::DLE));
            sendchar(commid, char(framing::CAN));
        }
    } else {
        std::cout << "Cannot play " << filename << ": " << in.reason() << std::endl;
    }
    std::cout << "Stopped playing." << std::endl;
    in.close();

    if (not_started) return;
    if (!listen) {
        end_transmit(commid);
        return;
    }
    end_transmit(commid, &listen->heard);
    listen->sort(std::chrono::steady_clock::now());
    listen->heard.new_stream();
}

constexpr const char* kNotRecorded = "not recorded in this call";

}  // namespace

void playmsg(int16_t commid, const char* filename) {
    play(commid, filename, nullptr, VoiceSession());
}

void playmsg(int16_t commid, const char* filename, platform::InFile* in) {
    play(commid, filename, nullptr, VoiceSession(), in);
}

void playmsg(int16_t commid, const char* filename, platform::InFile* in,
             const VoiceSession& session) {
    play(commid, filename, nullptr, session, in);
}

void play_not_recorded(int16_t commid, const char* filename) {
    play(commid, filename, kNotRecorded, VoiceSession());
}

void playmsg(int16_t commid, const char* filename, const VoiceSession& session) {
    play(commid, filename, nullptr, session);
}

void play_not_recorded(int16_t commid, const char* filename, const VoiceSession& session) {
    play(commid, filename, kNotRecorded, session);
}

void playmsg(int16_t commid, const char* filename, const VoiceSession& session, Listen* listen) {
    play(commid, filename, nullptr, session, nullptr, listen);
}
