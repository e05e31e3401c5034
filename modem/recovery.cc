#include "modem/recovery.h"

#include "modem/framing.h"
#include "modem/modem.h"
#include "serial/serial.h"

#include <iostream>

namespace {

using namespace framing;

// One step: the bytes, and how the trace names them.
struct Step {
    const char* trace;
    uint8_t bytes[4];
    int count;
};

// What ends each voice mode, in each command set (see recovery.h).
constexpr Step kRockwellSteps[] = {
    {"DLE CAN DLE ETX", {DLE, CAN, DLE, ETX}, 4},
    {"CR", {CR}, 1},
};
constexpr Step kV253Steps[] = {
    {"DLE CAN DLE ETX", {DLE, CAN, DLE, ETX}, 4},
    {"DLE !", {DLE, BANG}, 2},
    {"DLE ESC", {DLE, ESC}, 2},
    {"CR", {CR}, 1},
};

// The wait for each step's answer. A V.253 modem may still be streaming
// voice data, which holds any text: only a whole line is its answer, and the
// wait is bounded (line_result, modem.h).
int step_answer(int16_t commid, CommandSet set) {
    return set == CommandSet::v253 ? line_result(commid) : modemresult(commid);
}

// Sends the bytes of each step as one traced step and waits for the answer.
template <size_t N>
void send_steps(int16_t commid, CommandSet set, const Step (&steps)[N]) {
    for (const Step& s : steps) {
        std::cout << "sending: " << s.trace << std::endl;
        for (int i = 0; i < s.count; ++i) sendchar(commid, char(s.bytes[i]));
        std::cout << "got:" << step_answer(commid, set) << std::endl;
    }
}

// DTR down for the life of the object; up again on every way out, a stop or
// a lost line included, so that no run leaves the modem with DTR down.
class DtrDown {
public:
    explicit DtrDown(int16_t commid) : commid_(commid), down_(set_dtr(commid, false)) {}
    ~DtrDown() {
        if (down_) set_dtr(commid_, true);
    }
    DtrDown(const DtrDown&) = delete;
    DtrDown& operator=(const DtrDown&) = delete;
    bool down() const { return down_; }

private:
    int16_t commid_;
    bool down_;
};

}  // namespace

void bring_back(int16_t commid, CommandSet set) {
    if (set == CommandSet::v253)
        send_steps(commid, set, kV253Steps);
    else
        send_steps(commid, set, kRockwellSteps);
    bool dropped;
    {
        DtrDown dtr(commid);
        dropped = dtr.down();
        if (dropped) {
            std::cout << "DTR down" << std::endl;
            std::cout << "got:" << step_answer(commid, set) << std::endl;
        }
    }
    if (dropped) {
        std::cout << "DTR up" << std::endl;
    } else {
        const char* name;
        const char* path;
        port_name(commid, &name, &path);
        std::cout << "DTR not dropped: " << path << " has no modem-control lines" << std::endl;
    }
    // The call the cut-off run left, on hook also where DTR could not drop.
    if (set == CommandSet::v253)
        commout_line(commid, kHangUp);
    else
        commout(commid, kHangUp);
}

void say_bringing_back(int16_t commid) {
    const char* name;
    const char* path;
    port_name(commid, &name, &path);
    std::cout << "No answer to any command on " << name << " (" << path
              << "): bringing the modem back from a voice mode, then the set-up once more"
              << std::endl;
}

void say_silent(int16_t commid) {
    no_answer_line(commid);
    const char* name;
    const char* path;
    port_name(commid, &name, &path);
    std::cout << "The modem on " << name << " says nothing: no ring can be reported, ending"
              << std::endl;
}
