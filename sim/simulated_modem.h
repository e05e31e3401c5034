// The simulated modem: one pseudo-terminal, one poll() loop, no threads.
//
// The loop sleeps in poll() on the pty's master and a signalfd until the next byte from the host,
// room for output, a signal, or the next moment something is due (a ring, the playout of the
// transmit buffer, the next batch of the receive stream, a delayed answer, a fault, S30). Each
// wake-up first brings every part up to the simulated time, then takes the host's input.
//
// The parts, each in its own file: the pty and its flow control (pty_port), the logs (event_log),
// the AT command interpreter (commands), voice transmit (transmit), voice receive and its events
// (receive), the rings (rings) and the faults (faults). This class holds the mode the modem is in
// and passes the host's bytes and the moments between them.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "answers.h"
#include "clock.h"
#include "commands.h"
#include "event_log.h"
#include "faults.h"
#include "key_script.h"
#include "modem/framing.h"
#include "options.h"
#include "pty_port.h"
#include "receive.h"
#include "rings.h"
#include "settings.h"
#include "transmit.h"

namespace modemsim {

class SimulatedModem {
public:
    explicit SimulatedModem(const Options& opt);
    ~SimulatedModem();
    SimulatedModem(const SimulatedModem&) = delete;
    SimulatedModem& operator=(const SimulatedModem&) = delete;

    // Creates the pty, the link and the logs and prints the "pty:" line. Returns nothing when the
    // modem is ready to run, otherwise the exit status to end with now (3 when something could
    // not be set up, with a message on stderr; 0 when the parent is already gone).
    std::optional<int> setup();
    // Runs until ATH, a signal, the parent's death, --hangup-at or --timeout. Returns the exit
    // status.
    int run();

private:
    enum class Mode { Command, Transmit, Receive, Closing };
    // Work that waits for a moment and keeps the modem from taking input until then.
    struct Deferred {
        enum class Kind { None, ExecLine, Release, VconPlayback, VconReceive };
        Kind kind = Kind::None;
        double at = 0;
        std::string line;  // ExecLine: the command line (--late)
        Outcome pending;   // Release: the answer held back by a tone or a dial
    };
    // Going away after ATH or --hangup-at: the host first reads what is on its way.
    struct Closing {
        double until_real = 0;             // at the latest, once the host has let go
        double host_close_until_real = 0;  // at the latest, while the host holds the port
        bool hangup = false;               // --hangup-at: the pty closes too
    };

    void service();
    double next_deadline() const;
    void flush();
    void close_step();

    bool can_take_input() const;
    bool want_read() const;
    void read_host();
    void process_input();
    void command_byte(uint8_t b);
    void line_done();
    void exec_line(std::string_view line);
    void defer(Deferred::Kind kind, double delay);
    void run_deferred();
    void finish(Outcome& out);

    void transmit_byte(uint8_t b);
    void playback_done();
    void receive_step();
    void end_receive(const char* why);
    void data_result(const char* what);
    void plus_receive_byte(uint8_t b);
    void check_port_rate();
    void keys_step();
    void rings_step();
    bool s30_counts() const;
    void check_s30();
    void next_call();
    void hangup_now();
    void check_released();

    const Options& opt_;
    Clock clock_;
    EventLog log_;
    PtyPort port_;
    Settings settings_;
    Hook hook_;
    Answers answers_;
    LineEditor editor_;
    Commands commands_;
    Transmitter tx_;
    Receiver rx_;
    Rings rings_;
    Faults faults_;
    KeyScript playback_keys_;
    KeyScript recording_keys_;

    int sigfd_ = -1;
    pid_t parent_ = 0;
    Mode mode_ = Mode::Command;
    bool done_ = false;
    int exit_code_ = 0;
    Deferred deferred_;
    Closing closing_;
    long lines_seen_ = 0;
    double idle_since_ = 0;        // the host's last command line, or the end of the last answer
    double last_activity_ = 0;     // the last byte either way (S30)
    bool host_holds_ = false;      // a host has sent bytes and may still hold the port
    double released_check_ = 0;    // real time of the last look at whether it let go
    bool plus_data_ = false;       // the voice data mode came from +VTX / +VRX
    framing::Undoubler host_dle_;  // the host's bytes in +VRX reception
    long host_bytes_ignored_ = 0;
    int calls_done_ = 0;  // --calls: the calls over so far
};

}  // namespace modemsim
