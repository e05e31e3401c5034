// answer's exit statuses (listed for people in main.cc and man answer), and
// the end of a run: its record written with the status, when one was asked
// for (--report).
#pragma once

#include "answering/machine.h"
#include "answering/options.h"
#include "answering/report.h"

constexpr int kExitPortFailed = 1;
constexpr int kExitModemGone = 3;
constexpr int kExitMessageLost = 4;
constexpr int kExitNoVoiceModem = 5;
constexpr int kExitModemSilent = 6;
constexpr int kExitBlocked = 7;
constexpr int kExitOffHook = 8;
constexpr int kExitChallenged = 9;
constexpr int kExitLineFailed = 10;

// How long the hang-up after a stop may take before the program ends
// without it: enough for the modem to leave a voice mode and answer "ath"
// (an idle limit each), short of what a service manager waits.
constexpr unsigned kCloseSeconds = 5;

// The exit status of a call that ended so.
int status_for(CallEnd end);

// The run's outcome: its record written first (complete, with status), when
// one was asked for. Returns status.
int finish(const Options& options, RunReport* report, int status);
