// The caller ID report: the tag lines a modem with formatted caller ID on (AT#CID=1) sends once,
// between the first and the second ring report.
//
// By default each tag is framed like a verbose answer, in the order DATE, TIME, NMBR, NAME, with a
// space on both sides of the "=". Real lines and modems differ (--cid-style): one block framed by
// a single CR LF, NMBR first, an unknown tag as MESG and hex, no spaces around the "=".
#pragma once

#include <ctime>
#include <string>

#include "options.h"

namespace modemsim {

// The report for `cid` as the modem frames it (`verbose`: V1), dated `when` unless --cid-time
// fixed the date. Returns the number of tag lines in `lines`.
std::string caller_id_report(const CallerId& cid, bool verbose, std::time_t when, int& lines);

}  // namespace modemsim
