// The failure that every layer above the driver lets pass to the program
// entry: the modem's line went away while the port was open (hung up, a
// modem switched off or unplugged). The driver throws it from its polls
// (comm.h); the entry catches it and ends the run with its own exit status.
// A header of its own, so that the layers that catch it need not see the
// driver.
#pragma once

#include <stdexcept>

namespace platform {

struct LineLost : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace platform
