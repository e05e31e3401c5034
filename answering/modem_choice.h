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
// set it speaks; a Rockwell modem then goes on at 38,400 bit/s), sets the
// modem up in it and fills *session. A modem that answers nothing of the
// first questions of the set-up (or of --modem auto's, before they decide
// anything) is brought back from a voice mode and asked once more
// (modem/recovery.h).
enum class Prepared {
    ready,           // set up: *session holds the set and the voice format
    no_voice_modem,  // it speaks no voice command set, or offers no voice format
                     // that fits: one line has said so, nothing more has been sent
    silent,          // it answered nothing, not even once brought back: the lines
                     // have said so, nothing more has been sent
};
Prepared prepare_modem(int16_t commid, const Options& options, VoiceSession* session);

// The line that says, with --modem, what was chosen, once the modem is set
// up: "Modem: V.253 voice commands, voice format ulaw (8000 Hz)".
void say_modem(const VoiceSession& session);
