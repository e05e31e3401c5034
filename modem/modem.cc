#include "modem/modem.h"

#include "modem/framing.h"
#include "serial/serial.h"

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

enum class Mode { command, transmit, transmit_ending, receive };

// What the modem is doing, as far as the bytes sent to it tell.
struct LineState {
    Mode mode = Mode::command;
    int unfinished = 0;  // characters of a command line sent without its CR
};
LineState g_line;

int command(int16_t commid, const char* outstring, CallerIdReader* caller_id,
            Mode after = Mode::command) {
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
    int err = modemresult(commid, caller_id);
    std::cout << "got:" << err << std::endl;
    return err;
}

// Waits for the VCON that follows the end of a voice mode, and traces it.
// Voice data still on its way may hold any text: only VCON, or silence,
// ends the wait.
void await_vcon(int16_t commid) {
    int code;
    do {
        code = modemresult(commid);
    } while (code != kResultNone && code != kResultVcon);
    std::cout << "got:" << code << std::endl;
}

}  // namespace

int commout(int16_t commid, const char* outstring) { return command(commid, outstring, nullptr); }

int starttransmit(int16_t commid) { return command(commid, "AT#VTX", nullptr, Mode::transmit); }

int startreceive(int16_t commid) { return command(commid, "AT#VRX", nullptr, Mode::receive); }

int endtransmit(int16_t commid) {
    sendchar(commid, char(framing::DLE));
    sendchar(commid, char(framing::ETX));
    g_line.mode = Mode::transmit_ending;
    int code = modemresult(commid);
    g_line.mode = Mode::command;
    std::cout << "got:" << code << std::endl;
    return code;
}

void hangupnow(int16_t commid) {
    switch (g_line.mode) {
        case Mode::command:
            for (; g_line.unfinished > 0; --g_line.unfinished) sendchar(commid, char(framing::BS));
            break;
        case Mode::transmit:
            for (uint8_t c : {framing::DLE, framing::CAN, framing::DLE, framing::ETX})
                sendchar(commid, char(c));
            await_vcon(commid);
            break;
        case Mode::transmit_ending: await_vcon(commid); break;
        case Mode::receive:
            sendchar(commid, char(framing::CR));
            await_vcon(commid);
            break;
    }
    g_line = LineState();
    commout(commid, kHangUp);
}

bool enable_caller_id(int16_t commid, CallerIdReader* caller_id) {
    caller_id->clear_error();
    command(commid, "AT#CID=1", caller_id);
    return !caller_id->saw_error();
}

int modemresult(int16_t commid) { return modemresult(commid, nullptr); }

int modemresult(int16_t commid, CallerIdReader* caller_id) {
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

bool initanswered(int16_t commid) {
    static const char* const kCommands[] = {"AT",       "ATV1",     "AT-SDR=7",  "AT#CLS=8",
                                            "AT#VBS=4", "ATS30=60", "AT#BDR=16", "AT#VSP=20",
                                            "AT#VSD=1", "AT#VSS=2"};
    bool answered = false;
    for (const char* c : kCommands)
        if (commout(commid, c) != 0) answered = true;
    return answered;
}

void noanswerline(int16_t commid) {
    // Most often the wrong port, or a modem switched off: say where we looked.
    const char* name;
    const char* path;
    portname(commid, &name, &path);
    std::cout << "No answer to any command on " << name << " (" << path << "): is the modem "
              << "switched on and connected to " << path << "? " << name << " names its device ("
              << name << "=/dev/ttyACM0 for a USB modem)" << std::endl;
}

void initmodem(int16_t commid) {
    if (!initanswered(commid)) noanswerline(commid);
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
