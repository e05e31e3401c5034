// Which voice command set the modem speaks, asked of the modem itself
// (answer --modem auto).
//
// "AT", "ATV1" (when neither gets an answer, nothing more: the modem says
// nothing, see recovery.h), then "AT+FCLASS=?": when it lists class 8,
// "AT+FCLASS=8" and "AT+VSM=?"; a list of methods means the V.253 set (some Rockwell parts take
// +FCLASS=8 as another name for #CLS=8, but answer ERROR to +VSM=?).
// Otherwise "AT#CLS=?": an answer other than ERROR means the Rockwell set.
// Each question is traced like any command, the lines of its answer with it
// (listing.h). The probe runs at whatever rate the port has: a modem follows
// the port's rate on every "AT".
#pragma once

#include "modem/listing.h"
#include "modem/session.h"

#include <cstdint>

enum class Spoken { rockwell, v253, none, silent };

// Asks. For Spoken::v253, *vsm holds the answer to "AT+VSM=?". For
// Spoken::silent neither "AT" nor "ATV1" got an answer, and nothing more was
// asked; their waits take a whole answer line (line_result, modem.h), and
// when AT's meets a stream of data, ATV1 is not asked either. For Spoken::none it has printed one line saying what the modem
// answered: "The modem on COM3 speaks no voice command set (AT+FCLASS=? 0,1,2;
// AT#CLS=? ERROR)".
Spoken probe_modem(int16_t commid, Listing* vsm);

// The answer in a few words for a console line ("0,1,2", "ERROR", "no
// answer", the first lines of a list), into out[0..size).
void summarize_listing(const Listing& answer, char* out, size_t size);
