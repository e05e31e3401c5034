// modemsim: a simulated Rockwell voice modem on a pseudo-terminal, for testing `answer` without
// a modem. See --help.
#include <cstdio>

#include "options.h"
#include "simulated_modem.h"

int main(int argc, char** argv) {
    modemsim::Options opt;
    bool help = false;
    std::string err = modemsim::parse_options(argc, argv, opt, help);
    if (help) {
        std::fputs(modemsim::kHelpText, stdout);
        return 0;
    }
    if (!err.empty()) {
        std::fprintf(stderr, "modemsim: %s\n(see modemsim --help)\n", err.c_str());
        return 1;
    }
    modemsim::SimulatedModem modem(opt);
    if (std::optional<int> status = modem.setup()) return *status;
    return modem.run();
}
