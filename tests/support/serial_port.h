// Test support from the serial layer up: the port opened on a pseudo-terminal
// through initport, as the program entry opens it.
#pragma once

#include "tests/support/pty_peer.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace testsupport {

// Opens COM<n> on the pty with the serial layer (initport at 38,400 bit/s) and
// closes it at the end. id() is 0 when initport failed.
class OpenPort {
public:
    OpenPort(const Pty& pty, int com_number = 3);
    ~OpenPort();
    OpenPort(const OpenPort&) = delete;
    OpenPort& operator=(const OpenPort&) = delete;
    int16_t id() const { return id_; }

private:
    ScopedEnv env_;
    int16_t id_ = 0;
};

// Everything rcvchar delivers until `quiet` passes with nothing new.
std::string drain_port(int16_t commid,
                       std::chrono::milliseconds quiet = std::chrono::milliseconds(200));

}  // namespace testsupport
