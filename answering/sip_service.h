// A SIP line that takes call after call (--line sip --service-fd FD): one
// process keeps the line's address and its registration, so that a caller's
// INVITE is answered at any moment (180 Ringing, or 486 Busy Here while a
// call is on), never met by a closed port; each call is the same call as a
// run without --service-fd makes (machine.h, over sip_phone_line.h), with its own record
// (--report) and its own test.msg.
//
// The supervisor (answerd) is on the socket FD; the exchange, one message
// at a time:
//   from the supervisor, for each call: the call's own options (the
//     screening lists: --block, --allow, --block-action; messages by phone:
//     --remote-code-file, --remote-messages), each word ended by
//     a NUL byte, the set ended by an empty word (a lone NUL: none). They are
//     added to the command line for that call and checked as it is. They may
//     come before the call rings or after: the caller is looked at, the
//     record written and test.msg recorded only once they have come, and the
//     supervisor sends them only once it has filed the call before (its
//     test.msg and its record).
//   to the supervisor: "ring\n" once a call rings (180 Ringing sent), and
//     "end STATUS BYTES\n" once it is over, its test.msg closed and its
//     record written whole: STATUS is the call's exit status as a run's
//     would be, BYTES the length of the console trace so far, so that the
//     supervisor cuts each call's trace where the call ends.
//
// Failure contract: a line that cannot be set up ends the run with status 10
// as without --service-fd; a descriptor that is not a socket ends it with
// status 2, and a call's options that the command line refuses too (one line
// on standard error, the call hung up). The supervisor's end of file, or a
// message longer than kMaxCallOptions, ends the run with status 0 (a call
// that rings then is hung up, one under way is finished first). A stop
// signal ends a call as without --service-fd (its record says the status)
// and the run with 128 + n.
#pragma once

#include "answering/options.h"

#include <cstddef>

constexpr size_t kMaxCallOptions = 4096;

int sip_service(int argc, char** argv, const Options& options);
