// Command line of modemsim, the simulated Rockwell voice modem.
#pragma once

#include <cstdint>
#include <string>

namespace modemsim {

// A moment in a call at which a fault is injected (--hangup-at, --stall-at).
struct When {
    enum class Kind { Never, RingWait, Playback, Recording, After };
    Kind kind = Kind::Never;
    long bytes = 1000;  // Playback: data bytes taken from the host; Recording: bytes of stream sent
    double seconds = 0;  // After: simulated seconds since start
};

enum class GarbageKind { Random, Nul, Long };

struct Options {
    std::string link;     // --link: symlink to the slave side
    std::string log_dir;  // --log
    int ring_type = 0;    // 0 plain, 1..3 distinctive cadence
    bool ring_never = false;
    double ring_after = 1.0;  // simulated seconds of idleness before the first ring
    std::string caller_file;  // empty: generated 2 s stream
    bool send_event = true;
    uint8_t event_byte = '5';  // sent as DLE <byte>
    double key_after = -1;     // < 0: after the caller's message
    bool silent = false;
    double late = 0;
    long garbage_bytes = 0;
    GarbageKind garbage_kind = GarbageKind::Random;
    When hangup_at;
    When stall_at;
    double stall_for = 0;
    double speed = 1;      // simulated seconds per real second
    double timeout = 900;  // real seconds
};

// Fills `out` from argv. Returns an empty string on success, otherwise a message for the user.
// Sets `help` when --help was given (the rest is then not checked).
std::string parse_options(int argc, char** argv, Options& out, bool& help);

extern const char kHelpText[];

}  // namespace modemsim
