// The ring wait of a call: the ring reports of one call counted until it is
// time to answer, the caller's details gathered and screened on the way.
//
// Ring reports of one call come every 6 s or so (the first gap can be 4 s);
// one that comes more than kNewCallGap after the last is a new call, and the
// count starts again. A console key stands in for a ring at any moment.
//
// Failure contract: the modem's other answers (a late OK, noise) do not end
// a wait; a list that cannot be read is told once and matches nobody
// (screening.h). A lost line (platform::LineLost) or a stop request
// (platform::Stopped) passes through at once.
#pragma once

#include "answering/options.h"
#include "answering/screening.h"
#include "modem/caller_id.h"

#include <chrono>
#include <cstdint>

constexpr auto kNewCallGap = std::chrono::seconds(8);

// Waits for options.rings ring reports of one call, or a console key, and
// returns the ring code (kResultRing for a key), telling each ring short of
// the last ("ring 1 of 2 (type 0)"). caller_id, when given, gathers the
// caller's details on the way; at the first ring after them the caller is
// screened against the options' lists (*screened), and a caller on a list
// ends the wait there. *rings counts the call's ring reports.
int wait_for_rings(int16_t commid, const Options& options, CallerIdReader* caller_id,
                   Screened* screened, int* rings);

// Returns once no ring report has come for kNewCallGap: the caller has given
// up.
void wait_for_ringing_to_stop(int16_t commid);
