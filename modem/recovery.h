// Bringing back a modem that a run cut off left in a voice mode.
//
// A run killed while the modem was in voice transmission or reception (kill
// -9, the OOM killer, a service manager's last SIGKILL) leaves the modem
// taking every byte as voice data, or passing over every byte but the one
// that ends the reception, so the next run's commands get no answer at all;
// the close does not drop DTR either, since the port is set without HUPCL.
// The modem ends that mode by itself only after its inactivity timer (S30,
// +VIT), and then has lost the voice set-up that the next run has already
// sent.
//
// answered_or_brought_back is the one way a set-up meets such a modem: it
// asks (the set-up's first commands); when nothing at all answers, it says so
// in one line ("No answer to any command on COM3 (<device>): bringing the
// modem back from a voice mode, then the set-up once more"), brings the modem
// back (bring_back) and asks once more; when the modem still says nothing it
// says where it looked (no_answer_line, modem.h) and that no ring can come
// ("The modem on COM3 says nothing: no ring can be reported, ending"), and
// returns false. A modem that answers any of the first questions never gets
// the bytes below: its run is the same as always.
//
// bring_back sends what ends each voice mode of the command set, each step
// traced as "sending: <step>" and the answer awaited and traced as
// "got:<code>" (that wait is also the pause a modem needs before it takes a
// command line), then, where the device has the line, drops DTR for one
// idle limit ("DTR down" ... "DTR up"), which takes a modem back to command
// state and on hook; where it has none (a pseudo-terminal, a USB adapter
// that ignores it), one line says so. Last, "ath" (kHangUp) like any
// command, so that the call the cut-off run left is ended also where DTR
// does nothing, and the next call rings through.
//   Rockwell: DLE CAN DLE ETX, which empties the transmit buffer and ends
//     transmission (a modem in reception ends it at the first byte); CR,
//     which ends a command line left half sent and is nothing to a modem in
//     command state.
//   V.253: DLE CAN DLE ETX, as above (a modem in reception passes over it);
//     DLE !, which ends reception, and DLE ESC, which ends it on the chips
//     that know only that (to a modem already in command state both are a
//     line of noise, which the CR then ends); CR. These steps end every voice
//     mode of the Rockwell set too: --modem auto, which does not yet know
//     the set, brings a modem back with them.
// A V.253 modem left in reception may stream on while the steps go out, so
// there each wait takes only a whole answer line, bounded (line_result,
// modem.h).
//
// Failure contract: as commout (modem.h): the answers are traced, not acted
// on; platform::LineLost and platform::Stopped pass through.
#pragma once

#include "modem/session.h"

#include <cstdint>

void bring_back(int16_t commid, CommandSet set);

// The lines answered_or_brought_back says (see above).
void say_bringing_back(int16_t commid);
void say_silent(int16_t commid);

// ask() sends the set-up's first commands and returns true when any of them
// got an answer. True when the modem answered, at once or once brought back.
template <typename Ask>
bool answered_or_brought_back(int16_t commid, CommandSet set, Ask ask) {
    if (ask()) return true;
    say_bringing_back(commid);
    bring_back(commid, set);
    if (ask()) return true;
    say_silent(commid);
    return false;
}
