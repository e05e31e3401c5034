// The answering script on a SIP line (--line sip): the call taken from a
// SIP account instead of the modem (sip/sip_line.h).
//
// The same call as on the modem, step for step: the line set up (the
// account read, its address taken, the registration), the wait for a call
// (180 Ringing), the caller told ("Caller: NUMBER NAME", from the INVITE's
// From header) and screened by --block and --allow, --rings ring cycles of
// kRingCycleMillis, the answer, the first greeting, the record tone, the
// recording into test.msg until the caller's key, the caller's hang-up or
// --max-seconds, the key told, the second greeting and the replay, the
// hang-up (BYE). A caller who hangs up (CANCEL) before the answer leaves no
// message; one who hangs up (BYE) during the call ends it there: there is
// no one left to hear the second greeting.
//
// Failure contract: an account file that is refused, an address that
// cannot be taken, and a registration that is refused or never answered
// give one console line and CallEnd::line_failed; a stop request
// (platform::Stopped) passes to the caller after the line has sent its BYE.
#pragma once

#include "answering/machine.h"
#include "answering/options.h"
#include "answering/report.h"

namespace sip_line {
class Line;
struct CallerInfo;
}  // namespace sip_line

CallEnd sip_machine(const Options& options, RunReport* report);

// The parts of sip_machine, for a line that takes call after call
// (sip_service.h): before a call, the lists checked and the record written;
// then the call that rang on line from the caller `from`, to its hang-up.
void sip_call_ready(const Options& options, RunReport* report);
CallEnd sip_take_call(const Options& options, sip_line::Line& line,
                      const sip_line::CallerInfo& from, RunReport* report);
