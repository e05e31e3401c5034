// Command line of modemsim, the simulated voice modem.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "key_script.h"

namespace modemsim {

// A moment in a call at which a fault is injected (--hangup-at, --stall-at).
struct When {
    enum class Kind { Never, RingWait, Playback, Recording, After };
    Kind kind = Kind::Never;
    long bytes = 1000;  // Playback: data bytes taken from the host; Recording: bytes of stream sent
    double seconds = 0;  // After: simulated seconds since start
};

enum class GarbageKind { Random, Nul, Long };

// The caller's identity as the line delivers it (--cid, --cid-style, --cid-time).
struct CallerId {
    bool given = false;
    std::string number;       // the digits, or "P" (private) or "O" (not available)
    std::string name;         // empty: no NAME tag
    std::string date_time;    // MMDDHHMM; empty: the local time when it is reported
    bool block = false;       // one block framed by a single CR LF, no blank line between tags
    bool early = false;       // before the first ring instead of between the first and the second
    bool nmbr_first = false;  // NMBR and NAME before DATE and TIME
    bool mesg = false;        // an extra tag the modem does not know, as MESG = <hex>
    bool no_spaces = false;   // "DATE=1203" instead of "DATE = 1203"
    bool spaces = false;      // "DATE = 1203" even where the modem's own habit is without
};

// How the caller's hang-up shows in receive mode after the message (--caller-hangs-up); None: the
// key (or --event, --no-event) follows the message as before. Loop (DLE l, the loop current broken)
// and Handset (--handset-lifted: DLE H, the owner took the call) are V.253 events.
enum class HangUp { None, Busy, DialTone, Silence, Unnoticed, Loop, Handset };

// Which modem this is (--modem): the Rockwell "#" voice commands (today's), the V.253 "+V" ones
// of a Conexant CX93010 dongle, a later Rockwell part that answers both, or a data/fax modem with
// neither.
enum class Persona { Rockwell, V253, Both, Data };

// What AT+VSM=? lists (--vsm-list): a Conexant controller's methods (the default), a Conexant soft
// modem's, a MultiTech's, only vendor ADPCM (nothing a host can use), nothing at all, a garbled
// list, or a list cut off in the middle of a line with no result after it.
enum class VsmList { Controller, Soft, MultiTech, AdpcmOnly, Empty, Garbled, Cut };

// What +VSM=<method>,... refuses with ERROR (--vsm-refuse): nothing but a method not listed or a
// value out of the line's ranges; also the short form, without the two silence parameters (as
// the MultiTech MT5634 reference has it); every method; the methods listed.
enum class VsmRefuse { None, Short, All, Listed };

// What the line carries after the caller has gone (--line-level): full-scale random bytes (the
// default), noise at line_dbm0 coded in the +VSM method's format, or that format's silence.
enum class LineSound { Random, Noise, Silent };

// What ends +VRX reception (--vrx-stop): DLE ! or DLE ESC (the default), DLE ESC only, or nothing.
enum class VrxStop { Either, EscOnly, Never };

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
    CallerId cid;
    bool cid_supported = true;  // --no-cid: AT#CID answers ERROR
    int ring_count = 0;         // --ring-count: the caller gives up after this many; 0 never
    double ring_cycle = 6;      // --ring-cycle: seconds from one ring report to the next
    double first_ring_gap = 0;  // --first-ring-gap: from the first report to the second; 0 a cycle
    int ata_dle_h = 0;          // --ata-dle-h: DLE h events between ATA's echo and its VCON
    HangUp hang_up = HangUp::None;
    Persona persona = Persona::Rockwell;
    VsmList vsm_list = VsmList::Controller;
    VrxStop vrx_stop = VrxStop::Either;
    bool vcon = false;               // --vcon: VCON where a V.253 modem may answer OK or VCON
    int calls = 1;                   // --calls: the calls that ring, one after the other
    bool no_connect = false;         // --no-connect: #VTX/#VRX/+VTX/+VRX answer nothing
    bool fail_after_fclass = false;  // --fail-after-fclass: ERROR to all after +FCLASS=8
    VsmRefuse vsm_refuse = VsmRefuse::None;
    std::vector<long> vsm_refused;        // VsmRefuse::Listed: the method numbers
    LineSound line = LineSound::Random;   // --line-level
    double line_dbm0 = 0;                 // LineSound::Noise: its level
    std::string pty_group;                // --pty-group: the slave's group ("" as made)
    int pty_mode = -1;                    // --pty-mode: the slave's mode (< 0 as made)
    bool cid_burst = false;               // --cid-burst: the caller ID comes with no ring
    std::vector<KeyItem> playback_keys;   // --keys-during-playback
    std::vector<KeyItem> recording_keys;  // --keys-during-recording

    // The command sets this modem answers.
    bool rockwell_set() const { return persona == Persona::Rockwell || persona == Persona::Both; }
    bool v253_set() const { return persona == Persona::V253 || persona == Persona::Both; }
};

// What the command line asks for.
enum class Request { Run, Help, Version };

// Fills `out` from argv. Returns an empty string on success, otherwise a message for the user.
// Sets `request` to Help or Version when --help or --version was given (the rest is then not
// checked).
std::string parse_options(int argc, char** argv, Options& out, Request& request);

extern const char kHelpText[];

}  // namespace modemsim
