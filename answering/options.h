// answer's command line.
//
// With no argument the program runs one call exactly as it always has. The
// options change only what they name; --help and --version print and end the
// program before anything else is touched (no console settings, no port).
// Anything the program does not understand is a usage error: one line on
// standard error, exit status 2, the port untouched.
#pragma once

#include "modem/voice_format.h"

#include <iosfwd>
#include <string>

constexpr int kExitUsage = 2;

constexpr int kMinRings = 1;
constexpr int kMaxRings = 20;
constexpr long kMaxSecondsLimit = 86400;  // a day: more is surely a typing error

// What becomes of a caller on the block list.
enum class BlockAction {
    hang_up,  // answered and hung up at once: the house stops ringing
    ignore,   // never answered: the run ends once the ringing has stopped
};

// Which voice command set to speak (--modem): the Rockwell "#" set, the
// V.253 "+V" set, or whichever the modem answers to (modem/probe.h).
enum class ModemChoice { rockwell, v253, automatic };

// Which telephone line the call comes on (--line): the voice modem on COM3,
// or a SIP account (--sip-account, sip/account.h).
enum class LineKind { modem, sip };

struct Options {
    int rings = 1;                      // answer on this ring report of one call
    bool caller_id = false;             // ask for caller ID, print "Caller: ..."
    long max_seconds = 0;               // longest message in seconds of voice data; 0: none
    bool caller_gone_hangs_up = false;  // busy, dial tone or silence ended it: hang up at once
    std::string block_file;             // --block: callers not to let through; empty: none
    std::string allow_file;             // --allow: callers answered at once; empty: none
    BlockAction block_action = BlockAction::hang_up;
    ModemChoice modem = ModemChoice::rockwell;
    bool modem_given = false;                   // --modem was given: say what was chosen
    const VoiceFormat* voice_format = nullptr;  // --voice-format: this one or none
    std::string report_file;       // --report: the run's record for programs; empty: none
    std::string remote_code_file;  // --remote-code-file: the owner's access code; empty: none
    std::string remote_messages;   // --remote-messages: the messages heard by phone
    bool remote_announce = true;   // by phone, say how many are new, when each came and who called
    LineKind line = LineKind::modem;
    std::string sip_account;  // --sip-account: the SIP line's account file
    bool challenge = false;   // a caller not on the allow list presses a key to record
    int service_fd = -1;      // --service-fd: call after call for a supervisor on this socket
};

// With --caller-id the caller is known only after the first ring, so the
// ring count defaults to this, and --rings 1 is refused. --block, --allow
// and --challenge need --caller-id.
constexpr int kCallerIdRings = 2;

enum class Parsed {
    run,    // go on with *options filled in
    done,   // --help or --version was printed to out: exit 0
    usage,  // one line was printed to err: exit kExitUsage
};

// Reads argv[1..argc-1] into *options. Options take their value as the next
// argument or after "=" (--rings 3, --rings=3). --help and --version act
// where they stand. Touches nothing but the two streams, and prints nothing
// when the result is Parsed::run.
Parsed parse_options(int argc, const char* const* argv, Options* options, std::ostream& out,
                     std::ostream& err);
