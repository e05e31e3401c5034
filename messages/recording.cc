#include "messages/messages.h"

#include "messages/recording_end.h"
#include "modem/framing.h"
#include "modem/modem.h"
#include "modem/silence_meter.h"
#include "modem/v253.h"
#include "platform/console.h"
#include "platform/file.h"
#include "serial/serial.h"

#include <chrono>
#include <iostream>

namespace {

using framing::DLE;

// Writes to the message, reporting the first failure once; after it the
// recording goes on and the rest of the data is dropped.
class Message {
public:
    explicit Message(const char* filename) : filename_(filename) {
        if (!out_.create(filename)) {
            std::cout << "Cannot record into " << filename << ": " << out_.reason() << std::endl;
            dead_ = true;
            kept_ = MessageKept::nothing;
        }
    }
    ~Message() { close(); }

    void put(char byte) {
        if (!dead_ && !out_.put(uint8_t(byte))) report();
    }
    // Between bytes: lets the file catch up with what has come.
    void idle() {
        if (!dead_) out_.idle();
    }
    void close(platform::InFile* replay = nullptr) {
        if (out_.is_open() && !out_.close(replay) && !dead_) report();
    }
    MessageKept kept() const { return kept_; }

private:
    void report() {
        dead_ = true;
        kept_ = MessageKept::cut;
        std::cout << "Cannot write " << filename_ << ": " << out_.reason() << " (" << out_.written()
                  << " bytes kept)" << std::endl;
    }
    const char* filename_;
    platform::OutFile out_;
    bool dead_ = false;
    MessageKept kept_ = MessageKept::whole;
};

int receive_into(int16_t commid, Message& out, long max_bytes, RecordEnd* end, CodeEntry* code,
                 SilenceMeter* meter) {
    *end = RecordEnd::key;
    signed char key = kStopKeyPending;
    long data_bytes = 0;
    char temp;
    CodeInRecording entry(code);
    for (;;) {
        temp = 0;
        if (rcvchar(commid, &temp)) {
            if (temp != DLE) {
                out.put(temp);
                if (meter && meter->put(uint8_t(temp), data_bytes))
                    return silence_heard(*meter, end);
                ++data_bytes;
            } else {
                // An escape: the next byte says what it is. A key pressed
                // while it is awaited ends the recording at once.
                while (!rcvchar(commid, &temp)) {
                    out.idle();
                    if (kbhit()) {
                        getch();
                        return kStopKeyDuringEscape;
                    }
                }
                if (temp == DLE) {
                    out.put(DLE);
                    out.put(DLE);
                    if (meter && meter->put(DLE, data_bytes)) return silence_heard(*meter, end);
                    ++data_bytes;
                    temp = 0;
                } else {
                    bool done = false;
                    if (entry.event(static_cast<signed char>(temp), end, &key, &done)) {
                        if (done) return key;
                        temp = 0;
                    } else {
                        key = static_cast<signed char>(temp);
                        *end = RecordEnd::event;
                        std::cout << "Stopped recording because we got a: " << int(key)
                                  << std::endl;
                        temp = DLE;
                    }
                }
            }
        } else {
            out.idle();
            if (entry.idle(end, &key)) return key;
        }
        // A key pending here ends the recording and is left for the caller.
        if (kbhit() || temp == DLE) return key;
        if (max_bytes > 0 && data_bytes >= max_bytes) {
            *end = RecordEnd::length_limit;
            return kStopKeyPending;
        }
    }
}

}  // namespace

int receive_voice(int16_t commid, const char* filename) {
    return receive_voice(commid, filename, 0, nullptr);
}

int receive_voice(int16_t commid, const char* filename, long max_bytes, RecordEnd* end,
                  MessageKept* kept, platform::InFile* replay) {
    return receive_voice(commid, filename, max_bytes, end, kept, replay, nullptr);
}

int receive_voice(int16_t commid, const char* filename, long max_bytes, RecordEnd* end,
                  MessageKept* kept, platform::InFile* replay, CodeEntry* code) {
    return receive_voice(commid, filename, max_bytes, end, kept, replay, code, nullptr);
}

int receive_voice(int16_t commid, const char* filename, long max_bytes, RecordEnd* end,
                  MessageKept* kept, platform::InFile* replay, CodeEntry* code,
                  SilenceMeter* meter) {
    RecordEnd ended;
    if (replay) replay->close();
    Message out(filename);
    int key;
    try {
        key = receive_into(commid, out, max_bytes, end ? end : &ended, code, meter);
    } catch (...) {
        // A stop or a lost line: what the file holds is told all the same.
        out.close();
        if (kept) *kept = out.kept();
        throw;
    }
    out.close(replay);
    if (kept) *kept = out.kept();
    return key;
}

int recordmsg(int16_t commid, const char* filename) {
    return recordmsg(commid, filename, 0, nullptr);
}

int recordmsg(int16_t commid, const char* filename, long max_seconds, RecordEnd* end,
              MessageKept* kept, platform::InFile* replay) {
    return recordmsg(commid, filename, max_seconds, end, kept, replay, VoiceSession());
}

namespace {

// The record tone. Its answer comes only after the tone: it is waited for,
// unless a key is pressed (and left pending, so that it ends the recording).
// The V.253 tone lasts 0.7 s, and a modem that answered it ERROR would never
// say more: there the wait is bounded.
constexpr auto kV253BeepWait = std::chrono::seconds(5);

void beep(int16_t commid, const char* command, bool bounded) {
    if (commout(commid, command) != 0) return;
    auto deadline = std::chrono::steady_clock::now() + kV253BeepWait;
    while (modemresult(commid) == 0) {
        if (kbhit()) break;
        if (bounded && std::chrono::steady_clock::now() >= deadline) break;
    }
}

}  // namespace

int recordmsg(int16_t commid, const char* filename, long max_seconds, RecordEnd* end,
              MessageKept* kept, platform::InFile* replay, const VoiceSession& session) {
    return recordmsg(commid, filename, max_seconds, end, kept, replay, session, nullptr);
}

int recordmsg(int16_t commid, const char* filename, long max_seconds, RecordEnd* end,
              MessageKept* kept, platform::InFile* replay, const VoiceSession& session,
              CodeEntry* code) {
    RecordEnd ended;
    if (!end) end = &ended;
    bool v253 = session.commands == CommandSet::v253;
    if (v253) {
        beep(commid, kV253Beep, true);
    } else {
        commout(commid, "AT#VLS=2");
        commout(commid, "AT#VBT=12");
        beep(commid, "AT#VTS=[1000,0,7]", false);
        commout(commid, "AT#VLS=3");
        commout(commid, "AT#VBS=4");
    }
    std::cout << "Recording into file " << filename << "...  (press any key to stop)" << std::endl;
    int started = start_receive(commid, session.commands);

    int key = kStopKeyPending;
    if (v253 && started != kResultConnect) {
        std::cout << "Cannot record into " << filename
                  << ": the modem did not start recording (no CONNECT to AT+VRX)" << std::endl;
        if (replay) replay->close();
        Message out(filename);
        out.close(replay);
        if (kept) *kept = out.kept();
        *end = RecordEnd::not_started;
    } else {
        // The file is closed (and flushed) before the modem is told to stop,
        // and on every way out, a lost line or a signal included.
        long max_bytes = max_seconds * long(session.format->bytes_per_second);
        SilenceMeter meter(*session.format);
        bool metered = v253 && meter.measures();
        key = receive_voice(commid, filename, max_bytes, end, kept, replay, code,
                            metered ? &meter : nullptr);
    }
    if (*end == RecordEnd::length_limit)
        std::cout << "Stopped recording at the length limit of " << max_seconds << " s"
                  << std::endl;

    if (*end == RecordEnd::not_started) {
        // Still in command state: nothing to end.
    } else if (v253) {
        end_receive(commid, *end == RecordEnd::event && key == framing::ETX);
    } else {
        commout(commid, "ATX");
        commout(commid, "ATV");
    }
    return key;
}

void discard_message(const char* filename, platform::InFile* replay) {
    if (replay) replay->close();
    Message out(filename);
    out.close();
}
