#include "tests/support/serial_port.h"

#include "serial/serial.h"

#include <gtest/gtest.h>

namespace testsupport {

using namespace std::chrono;
using Clock = steady_clock;

namespace {
std::string com_name(int n) { return "COM" + std::to_string(n); }
}  // namespace

OpenPort::OpenPort(const Pty& pty, int com_number)
    : env_(com_name(com_number).c_str(), pty.slave_path().c_str()) {
    id_ = int16_t(initport(com_number, kBaudRate38400));
    if (id_ == 0) ADD_FAILURE() << "initport failed on " << pty.slave_path();
}

OpenPort::~OpenPort() {
    if (id_ != 0) close_port(id_);
}

std::string drain_port(int16_t commid, milliseconds quiet) {
    std::string got;
    auto last = Clock::now();
    while (Clock::now() - last < quiet) {
        char c;
        if (rcvchar(commid, &c)) {
            got += c;
            last = Clock::now();
        }
    }
    return got;
}

}  // namespace testsupport
