// answer: a telephone answering machine for a voice modem on COM3.
//
// Exit status: 0 after a call; 1 when the port could not be opened or set up
// (an "Error #" line says why); 2 for a usage error; 3 when the modem went
// away during the call; 4 after a call whose message was not kept whole
// (test.msg could not be made, or a write to it failed); 5 when the modem
// speaks no voice command set, or offers no voice format of ours (the line
// was not answered); 6 when the modem answered nothing, not even after being
// brought back from a voice mode (no call can come); 7 when the caller was on
// the block list (no greeting, no recording); 8 when a V.253 modem never
// left voice reception and answered no "ath" (the line may still be off
// hook; the message is kept); 9 when, with --challenge, the caller pressed
// no key after the challenge (no recording); 10 when the SIP line (--line
// sip) could not be set up: its account refused, its address taken, its
// registration refused or never answered; 128 + n when signal n stopped it
// (the modem hung up first, see signals.h).
#include "answering/exit_status.h"
#include "answering/machine.h"
#include "answering/modem_choice.h"
#include "answering/modem_line.h"
#include "answering/options.h"
#include "answering/report.h"
#include "answering/sip_phone_line.h"
#include "answering/sip_service.h"

#include "modem/modem.h"

#include "platform/console.h"
#include "platform/line_lost.h"
#include "platform/signals.h"
#include "serial/serial.h"

#include <ctime>
#include <iostream>

namespace {

// Closes the port on every way out of the call.
class OpenPort {
public:
    explicit OpenPort(int16_t commid) : commid_(commid) {}
    ~OpenPort() { close_port(commid_); }
    OpenPort(const OpenPort&) = delete;
    OpenPort& operator=(const OpenPort&) = delete;

private:
    int16_t commid_;
};

// The end of a call cut off by signal signo: the modem back to command mode
// and hung up, within kCloseSeconds.
int stop_call(int16_t commid, int signo) {
    if (platform::begin_close(kCloseSeconds)) {
        std::cout << "Stopped by signal " << signo << ": hanging up" << std::endl;
        try {
            hang_up_now(commid);
        } catch (const platform::LineLost& e) {
            std::cout << "The modem has gone away: " << e.what() << std::endl;
        }
    }
    std::cout.flush();
    return 128 + signo;
}

// The call on a SIP line: no port. A stop has had the line send its BYE
// (the line's close, as it goes out of scope) by the time it reaches here.
int sip_run(const Options& options, RunReport* report) {
    try {
        SipPhoneLine line(options);
        return finish(options, report, status_for(machine(line, options, report)));
    } catch (const platform::Stopped& s) {
        platform::begin_close(kCloseSeconds);
        std::cout << "Stopped by signal " << s.signo << ": the call was ended" << std::endl;
        return finish(options, report, 128 + s.signo);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The command line first: help, the version and usage errors touch
    // neither the console's settings nor the port.
    Options options;
    switch (parse_options(argc, argv, &options, std::cout, std::cerr)) {
        case Parsed::run: break;
        case Parsed::done: return 0;
        case Parsed::usage: return kExitUsage;
    }
    // The handlers before the console is made raw, so that no signal can end
    // the program with it left so; then the console, before anything is
    // opened: it may reopen descriptors 0-2.
    RunReport report;
    report.started = std::time(nullptr);
    platform::SignalGuard signals;
    platform::ConsoleSession console;
    if (options.line == LineKind::sip)
        return options.service_fd >= 0 ? sip_service(argc, argv, options)
                                       : sip_run(options, &report);
    // Opening the port waits for nothing: a stop that comes meanwhile is
    // seen by the first wait of the call.
    uint16_t rate = port_rate_for(options);
    int16_t commid = int16_t(initport(3, rate));
    if (commid == 0) return finish(options, &report, kExitPortFailed);
    OpenPort port(commid);
    try {
        ModemLine line(commid, options);
        return finish(options, &report, status_for(machine(line, options, &report)));
    } catch (const platform::LineLost& e) {
        std::cout << "The modem has gone away: " << e.what() << std::endl;
        return finish(options, &report, kExitModemGone);
    } catch (const platform::Stopped& s) {
        // The record before the hang-up, which is bounded by an alarm that
        // ends the program from its handler: the recording is closed
        // already, and the record then holds all there is to tell.
        finish(options, &report, 128 + s.signo);
        return stop_call(commid, s.signo);
    }
}
