#include "modem/modem.h"

#include "modem/framing.h"
#include "serial/serial.h"

#include <chrono>
#include <cstring>
#include <iostream>

namespace {

struct Answer {
    const char* text;
    int length;
    int code;
};

template <size_t N>
constexpr Answer answer(const char (&text)[N], int code) {
    return Answer{text, int(N - 1), code};
}

// In table order: the first one found wins.
const Answer kAnswers[] = {
    answer("OK", kResultOk),           answer("VCON", kResultVcon),
    answer("CONNECT", kResultConnect), answer("\x0e\x03", kResultSoEtx),
    answer("RING\r", kResultRing),     answer("RING1", kResultRing1),
    answer("RING2", kResultRing2),     answer("RING3", kResultRing3),
};

// The text is searched after every byte and the wait ends at the first match,
// so before a byte is added no table text stands anywhere in it. Any match
// must therefore end at the byte just added, and looking at the end alone
// finds exactly what a search of the whole text would, in the same order.
int classify_tail(const char* tempstr, int length) {
    for (const Answer& a : kAnswers) {
        if (length >= a.length &&
            std::memcmp(tempstr + length - a.length, a.text, size_t(a.length)) == 0)
            return a.code;
    }
    return kResultNone;
}

}  // namespace

namespace {

enum class Mode { command, transmit, transmit_ending, receive, receive_ending };

// What the modem is doing, as far as the bytes sent to it tell.
struct LineState {
    Mode mode = Mode::command;
    CommandSet set = CommandSet::rockwell;  // of the voice mode it is in
    int unfinished = 0;                     // characters of a command line sent without its CR
    bool unended = false;                   // a V.253 reception that nothing ended (modem.h)
};
LineState g_line;

// modemresult, with every byte also handed to *caller_id and to *keys (each
// when given).
int gather(int16_t commid, CallerIdReader* caller_id, KeyQueue* keys);

void send_line(int16_t commid, const char* outstring, Mode after) {
    std::cout << "sending: " << outstring << std::endl;
    for (int i = 0; outstring[i] != '\0'; ++i) {
        sendchar(commid, outstring[i]);
        // Any byte ends reception; in the modem this one then begins the line.
        g_line.mode = Mode::command;
        ++g_line.unfinished;
    }
    sendchar(commid, char(framing::CR));
    g_line.unfinished = 0;
    g_line.mode = after;
}

int command(int16_t commid, const char* outstring, CallerIdReader* caller_id,
            Mode after = Mode::command) {
    send_line(commid, outstring, after);
    int err = modemresult(commid, caller_id);
    std::cout << "got:" << err << std::endl;
    return err;
}

// Waits for the VCON that follows the end of a voice mode, and traces it.
// Voice data still on its way may hold any text: only VCON, or silence,
// ends the wait. A V.253 modem's answer is OK as often as VCON, and comes
// when no voice data is on its way any more: either ends the wait.
int await_vcon(int16_t commid, CommandSet set = CommandSet::rockwell) {
    int code;
    do {
        code = modemresult(commid);
    } while (code != kResultNone && code != kResultVcon &&
             !(set == CommandSet::v253 && code == kResultOk));
    std::cout << "got:" << code << std::endl;
    return code;
}

using Clock = std::chrono::steady_clock;

// Passes over the voice data of a V.253 reception until the modem's DLE ETX
// (true) or until `wait` has passed (false). A pair split by the deadline
// is finished first.
bool pass_to_etx(int16_t commid, framing::Undoubler* line, Clock::duration wait) {
    Clock::time_point deadline = Clock::now() + wait;
    char c;
    for (;;) {
        if (rcvchar(commid, &c)) {
            framing::Undoubler::Unit u = line->put(uint8_t(c));
            if (u.kind == framing::Undoubler::Kind::event && u.byte == framing::ETX) return true;
        } else if (!line->pending() && Clock::now() >= deadline) {
            return false;
        }
    }
}

// The end of a V.253 reception (see end_receive).
int end_v253_reception(int16_t commid) {
    framing::Undoubler line;
    constexpr auto wait = std::chrono::milliseconds(kReceiveEndWaitMs);
    if (g_line.mode == Mode::receive) {
        sendchar(commid, char(framing::DLE));
        sendchar(commid, char(framing::BANG));
        g_line.mode = Mode::receive_ending;
    }
    bool ended = pass_to_etx(commid, &line, wait);
    if (!ended) {
        std::cout << "No DLE ETX from the modem a second after DLE !: sending DLE ESC" << std::endl;
        sendchar(commid, char(framing::DLE));
        sendchar(commid, char(framing::ESC));
        ended = pass_to_etx(commid, &line, 2 * wait);
    }
    g_line.mode = Mode::command;
    g_line.unended = !ended;
    if (!ended) {
        std::cout << "The modem did not end the reception (no DLE ETX after DLE ! and DLE ESC): "
                     "going on"
                  << std::endl;
        std::cout << "got:" << kResultNone << std::endl;
        return kResultNone;
    }
    return await_vcon(commid, CommandSet::v253);
}

// How long the CR LF that ends a CONNECT line may take to follow it: they
// come in the same burst, so anything longer is a modem that sent none.
constexpr auto kLineEndWait = std::chrono::milliseconds(100);

// Takes the CR and the LF that end the answer line just recognised, each
// when it is the next byte; a byte that is neither is put back, for the
// reader that comes next.
void take_line_end(int16_t commid) {
    Clock::time_point deadline = Clock::now() + kLineEndWait;
    for (char end : {char(framing::CR), '\n'}) {
        char c;
        while (!rcvchar(commid, &c))
            if (Clock::now() >= deadline) return;
        if (c != end) {
            put_back(commid, c);
            return;
        }
    }
}

// A V.253 modem enters a voice mode only with its CONNECT; without it, it is
// still in command state, and nothing must end a mode it never began. The
// CR LF of a V.253 CONNECT to AT+VRX is the answer's, not voice data.
int start_voice_mode(int16_t commid, CommandSet set, const char* rockwell, const char* v253,
                     Mode mode) {
    g_line.set = set;
    int code = command(commid, set == CommandSet::v253 ? v253 : rockwell, nullptr, mode);
    if (set == CommandSet::v253 && code != kResultConnect) g_line.mode = Mode::command;
    if (set == CommandSet::v253 && code == kResultConnect && mode == Mode::receive)
        take_line_end(commid);
    return code;
}

}  // namespace

int commout(int16_t commid, const char* outstring) { return command(commid, outstring, nullptr); }

void send_command(int16_t commid, const char* outstring) {
    send_line(commid, outstring, Mode::command);
}

int start_transmit(int16_t commid) { return start_transmit(commid, CommandSet::rockwell); }

int start_receive(int16_t commid) { return start_receive(commid, CommandSet::rockwell); }

int start_transmit(int16_t commid, CommandSet set) {
    return start_voice_mode(commid, set, "AT#VTX", "AT+VTX", Mode::transmit);
}

int start_receive(int16_t commid, CommandSet set) {
    g_line.unended = false;
    return start_voice_mode(commid, set, "AT#VRX", "AT+VRX", Mode::receive);
}

bool reception_unended() { return g_line.unended; }

int end_receive(int16_t commid, bool modem_ended) {
    if (modem_ended) {
        g_line.mode = Mode::command;
        return await_vcon(commid, CommandSet::v253);
    }
    return end_v253_reception(commid);
}

int end_transmit(int16_t commid) {
    sendchar(commid, char(framing::DLE));
    sendchar(commid, char(framing::ETX));
    g_line.mode = Mode::transmit_ending;
    int code = modemresult(commid);
    g_line.mode = Mode::command;
    std::cout << "got:" << code << std::endl;
    return code;
}

void hang_up_now(int16_t commid) {
    switch (g_line.mode) {
        case Mode::command:
            for (; g_line.unfinished > 0; --g_line.unfinished) sendchar(commid, char(framing::BS));
            break;
        case Mode::transmit:
            for (uint8_t c : {framing::DLE, framing::CAN, framing::DLE, framing::ETX})
                sendchar(commid, char(c));
            await_vcon(commid, g_line.set);
            break;
        case Mode::transmit_ending: await_vcon(commid, g_line.set); break;
        case Mode::receive:
        case Mode::receive_ending:
            if (g_line.set == CommandSet::v253) {
                end_v253_reception(commid);
                break;
            }
            sendchar(commid, char(framing::CR));
            await_vcon(commid);
            break;
    }
    g_line = LineState();
    commout(commid, kHangUp);
}

bool enable_caller_id(int16_t commid, CallerIdReader* caller_id, const char* command_text) {
    caller_id->clear_error();
    command(commid, command_text, caller_id);
    return !caller_id->saw_error();
}

int modemresult(int16_t commid) { return modemresult(commid, nullptr); }

int modemresult(int16_t commid, CallerIdReader* caller_id) {
    return gather(commid, caller_id, nullptr);
}

int end_transmit(int16_t commid, KeyQueue* keys) {
    sendchar(commid, char(framing::DLE));
    sendchar(commid, char(framing::ETX));
    g_line.mode = Mode::transmit_ending;
    int code = gather(commid, nullptr, keys);
    g_line.mode = Mode::command;
    std::cout << "got:" << code << std::endl;
    return code;
}

bool await_key(int16_t commid, KeyQueue* keys, long millis) {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(millis);
    char c;
    while (keys->empty()) {
        if (rcvchar(commid, &c))
            keys->take(uint8_t(c));
        else if (Clock::now() >= deadline)
            return false;
    }
    return true;
}

namespace {

int gather(int16_t commid, CallerIdReader* caller_id, KeyQueue* keys) {
    long count = 0;
    char tempstr[kMaxGathered + 1];
    int length = 0;
    tempstr[0] = '\0';
    char temp[2] = {0, 0};

    while (count < kIdleLimit) {
        if (!rcvchar(commid, &temp[0])) {
            ++count;
            continue;
        }
        count = 0;
        if (keys) keys->take(uint8_t(temp[0]));
        if (temp[0] == '\0') continue;  // a NUL adds nothing to the text
        bool caller_text = caller_id && caller_id->in_tag_line();
        // ERROR is the modem's last word on a command: no need to wait on.
        if (caller_id && caller_id->take(temp[0])) return kResultNone;
        if (length == kMaxGathered) {
            // Full: keep the newer half. No table text is longer than the
            // half kept, and none stands in the text yet, so nothing is missed.
            constexpr int keep = kMaxGathered / 2;
            std::memmove(tempstr, tempstr + length - keep, size_t(keep));
            length = keep;
        }
        tempstr[length++] = temp[0];
        tempstr[length] = '\0';
        if (int code = classify_tail(tempstr, length)) {
            if (!caller_text) return code;
            // Start afresh, so that again no table text stands in the text.
            length = 0;
            tempstr[0] = '\0';
        }
    }
    return kResultNone;
}

}  // namespace

int commout_line(int16_t commid, const char* outstring, bool* streamed) {
    send_line(commid, outstring, Mode::command);
    int code = line_result(commid, streamed);
    std::cout << "got:" << code << std::endl;
    return code;
}

int line_result(int16_t commid, bool* streamed) {
    if (streamed) *streamed = false;
    long count = 0, bytes = 0;
    // The line so far; one longer than every table text, so that a longer
    // line, which stays at that length, is none of them.
    char line[8];
    int length = 0;
    while (count < kIdleLimit) {
        if (bytes == kMaxAnswerBytes) {
            if (streamed) *streamed = true;
            return kResultNone;
        }
        char c;
        if (!rcvchar(commid, &c)) {
            ++count;
            continue;
        }
        count = 0;
        ++bytes;
        if (c == '\0') continue;  // a NUL adds nothing to the text, as in modemresult
        if (c == char(framing::CR) && length < int(sizeof line)) {
            line[length] = c;  // the CR is part of "RING\r"
            for (const Answer& a : kAnswers)
                if ((a.length == length || a.length == length + 1) &&
                    std::memcmp(line, a.text, size_t(a.length)) == 0)
                    return a.code;
        }
        if (c == char(framing::CR) || c == '\n')
            length = 0;
        else if (length < int(sizeof line))
            line[length++] = c;
    }
    return kResultNone;
}

bool init_answered(int16_t commid) {
    static const char* const kCommands[] = {"AT",       "ATV1",     "AT-SDR=7",  "AT#CLS=8",
                                            "AT#VBS=4", "ATS30=60", "AT#BDR=16", "AT#VSP=20",
                                            "AT#VSD=1", "AT#VSS=2"};
    bool answered = false;
    for (const char* c : kCommands)
        if (commout(commid, c) != 0) answered = true;
    return answered;
}

void no_answer_line(int16_t commid) {
    // Most often the wrong port, or a modem switched off: say where we looked.
    const char* name;
    const char* path;
    port_name(commid, &name, &path);
    std::cout << "No answer to any command on " << name << " (" << path << "): is the modem "
              << "switched on and connected to " << path << "? " << name << " names its device ("
              << name << "=/dev/ttyACM0 for a USB modem)" << std::endl;
}

void initmodem(int16_t commid) {
    if (!init_answered(commid)) no_answer_line(commid);
}

void answerphone(int16_t commid) {
    commout(commid, "AT#CLS=8");
    commout(commid, "AT#BDR=16");
    commout(commid, "ATA");
}

void dialspeakerphone(int16_t commid, const char* phone_number) {
    size_t length = std::strlen(phone_number);
    if (length > size_t(kMaxPhoneNumber)) {
        std::cout << "Phone number too long (" << length << " characters, at most "
                  << kMaxPhoneNumber << "): not dialled" << std::endl;
        return;
    }
    commout(commid, "AT#CLS=8");
    commout(commid, "AT#VRN=0");
    commout(commid, "AT#VLS=6");
    // The CR inside the text and the one commout adds both go out.
    static constexpr char kDial[] = "ATDT";
    constexpr size_t kDialLength = sizeof kDial - 1;
    char dialstring[kDialLength + kMaxPhoneNumber + 2];
    std::memcpy(dialstring, kDial, kDialLength);
    std::memcpy(dialstring + kDialLength, phone_number, length);
    dialstring[kDialLength + length] = char(framing::CR);
    dialstring[kDialLength + length + 1] = '\0';
    commout(commid, dialstring);
}

void answerspeakerphone(int16_t commid) {
    commout(commid, "AT#CLS=8");
    commout(commid, "AT#VLS=6");
    commout(commid, "ATA");
}
