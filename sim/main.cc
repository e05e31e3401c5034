// modemsim: a simulated voice modem on a pseudo-terminal, for testing `answer` without
// a modem. See --help.
#include <cstdio>

#include "options.h"
#include "simulated_modem.h"
#include "version.h"

int main(int argc, char** argv) {
    modemsim::Options opt;
    modemsim::Request request = modemsim::Request::Run;
    std::string err = modemsim::parse_options(argc, argv, opt, request);
    if (request == modemsim::Request::Help) {
        std::fputs(modemsim::kHelpText, stdout);
        return 0;
    }
    if (request == modemsim::Request::Version) {
        std::printf("modemsim %s\n", ANSWER_VERSION);
        return 0;
    }
    if (!err.empty()) {
        std::fprintf(stderr, "modemsim: %s\n(see modemsim --help)\n", err.c_str());
        return 2;  // a usage error, as for answer and answerd
    }
    modemsim::SimulatedModem modem(opt);
    if (std::optional<int> status = modem.setup()) return *status;
    return modem.run();
}
