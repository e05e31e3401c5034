// Bringing back a modem that a run cut off left in a voice mode.
//
// A run killed while the modem was in voice transmission (kill -9, the OOM
// killer, a service manager's last SIGKILL) leaves the modem taking every
// byte as voice data, so the next run's commands get no answer at all; the
// close does not drop DTR either, since the port is set without HUPCL. The
// modem ends that mode by itself only after its inactivity timer (S30), and
// then has lost the voice set-up that the next run has already sent.
//
// bring_back sends what ends each voice mode, each step traced: DLE CAN DLE
// ETX ("sending: DLE CAN DLE ETX"), which empties the transmit buffer and ends
// transmission, and the wait for its answer, which is also the pause the
// modem needs before it takes a command line; a CR ("sending: CR"), which
// ends a command line left half sent and is nothing to a modem in command
// state, and its answer; then, where the device has the line, DTR dropped for
// one idle limit ("DTR down" ... "DTR up"), which takes a modem back to
// command state and on hook; where it has none (a pseudo-terminal), one line
// says so. A modem in voice reception ends it at the first of these bytes.
// Only for a modem that answered nothing: one that answers never gets these
// bytes.
//
// Failure contract: as commout (modem.h): the answers are traced, not acted
// on; platform::LineLost and platform::Stopped pass through.
#pragma once

#include <cstdint>

void bring_back(int16_t commid);
