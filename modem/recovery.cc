#include "modem/recovery.h"

#include "modem/framing.h"
#include "modem/modem.h"
#include "serial/serial.h"

#include <iostream>

namespace {

// Sends bytes as one traced step and waits for the answer.
void step(int16_t commid, const char* trace, std::initializer_list<uint8_t> bytes) {
    std::cout << "sending: " << trace << std::endl;
    for (uint8_t b : bytes) sendchar(commid, char(b));
    std::cout << "got:" << modemresult(commid) << std::endl;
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

void bring_back(int16_t commid) {
    using namespace framing;
    step(commid, "DLE CAN DLE ETX", {DLE, CAN, DLE, ETX});
    step(commid, "CR", {CR});
    bool dropped;
    {
        DtrDown dtr(commid);
        dropped = dtr.down();
        if (dropped) {
            std::cout << "DTR down" << std::endl;
            std::cout << "got:" << modemresult(commid) << std::endl;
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
}
