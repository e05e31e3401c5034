#include "answering/options.h"

#include "version.h"

#include <cstring>
#include <ostream>

namespace {

const char kHelp[] =
    "Usage: answer [OPTION]...\n"
    "A telephone answering machine for a voice modem (Rockwell voice commands).\n"
    "One run takes one call: it prepares the modem on COM3, waits for a ring (or a\n"
    "key on the console), answers, plays greet1.msg, records the caller into\n"
    "test.msg until the caller presses a key, plays greet2.msg and the recording,\n"
    "and hangs up. Every command and answer is traced on the console.\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "The modem's port: COM3 is the device named by the environment variable COM3,\n"
    "else /dev/ttyS2 (COM3=/dev/ttyACM0 for a USB modem); 38,400 bit/s, 8N1,\n"
    "RTS/CTS. The greetings are read from, and test.msg written to, the current\n"
    "directory.\n"
    "\n"
    "Exit status: 0 the call was handled; 1 the port could not be opened or set up;\n"
    "2 usage error; 3 the modem went away during the call; 4 the call was handled\n"
    "but the message could not be kept whole; 128+N stopped by signal N.\n";

}  // namespace

Parsed parse_options(int argc, const char* const* argv, Options* options, std::ostream& out,
                     std::ostream& err) {
    *options = Options{};
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            out << kHelp << std::flush;
            return Parsed::done;
        }
        if (std::strcmp(arg, "--version") == 0) {
            out << "answer " ANSWER_VERSION "\n" << std::flush;
            return Parsed::done;
        }
        if (arg[0] == '-')
            err << "answer: unknown option '" << arg << "' (try 'answer --help')" << std::endl;
        else
            err << "answer: unexpected argument '" << arg << "' (try 'answer --help')"
                << std::endl;
        return Parsed::usage;
    }
    return Parsed::run;
}
