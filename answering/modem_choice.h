// Preparing the modem in the command set the options ask for: the Rockwell
// set as always, the V.253 set, or whichever the modem answers to.
#pragma once

#include "answering/options.h"
#include "modem/session.h"

#include <cstdint>

// The port's rate for the session the options ask for: 38,400 bit/s for the
// Rockwell set (the run without --modem), 115,200 bit/s when the V.253 set may
// be spoken (v253, auto: the probe runs at that rate).
uint16_t port_rate_for(const Options& options);

// Chooses the command set (with --modem auto, after asking the modem which
// set it speaks; a Rockwell modem then goes on at 38,400 bit/s) and fills
// *session. A V.253 modem is set up here (v253.h); the Rockwell set-up is the
// caller's, as without --modem. Returns false when the modem speaks no voice
// command set, or offers no voice format that fits: one line has said so,
// nothing more has been sent, and the call is not answered.
bool prepare_modem(int16_t commid, const Options& options, VoiceSession* session);

// The line that says, with --modem, what was chosen, once the modem is set
// up: "Modem: V.253 voice commands, voice format ulaw (8000 Hz)".
void say_modem(const VoiceSession& session);
