// The V.253 ("+V") command sequences: the same jobs as the Rockwell
// sequences of modem.h, in the command set today's voice modems speak.
//
//   job                 Rockwell "#"             V.253 "+V"
//   voice mode          AT#CLS=8                 AT+FCLASS=8
//   voice format        AT#VBS=4 (fixed 7200 Hz) AT+VSM=<method>,8000,<sds>,<sel>,
//                                                the method chosen by name from
//                                                AT+VSM=? (vsm_list.h)
//   port rate           AT#BDR=16                none: the data runs at the port's
//                                                rate, 115,200 bit/s with RTS/CTS
//   silence             AT#VSP=20 AT#VSD=1 ...   AT+VSD=128,50 (5.0 s, nominal;
//                                                silence.h)
//   inactivity timer    ATS30=60                 AT+VIT=60
//   answer              ATA                      AT+VLS=1 (OK or VCON)
//   play / record       AT#VTX / AT#VRX          AT+VTX / AT+VRX (modem.h)
//   beep                AT#VTS=[1000,0,7]        AT+VTS=[1000,0,70] (0.01 s units)
//   caller ID           AT#CID=1                 AT+VCID=1
//
// Once AT+VLS=1 has taken the line it stays selected until "ath": any other
// +VLS during the call (4 speaker, 6 microphone) would drop the caller, so
// the Rockwell script's AT#VLS=2 and AT#VLS=3 have no counterpart here.
//
// Failure contract as modem.h: answers are traced, not acted on, except
// where a function says otherwise.
#pragma once

#include "modem/listing.h"
#include "modem/session.h"

#include <cstdint>

// The rate of the port in a V.253 session: 8,000 bytes of voice data a
// second need 80,000 bit/s and more on a UART.
constexpr unsigned kV253PortRate = 115200;

// The V.253 set-up's questions: "AT", "ATV1", "AT+FCLASS=8" and, unless
// *vsm already holds the modem's list of methods (known: an earlier probe
// read it), "AT+VSM=?" into *vsm. True when any of them got an answer; false
// is a modem that says nothing (recovery.h). The first three wait for a whole
// answer line (line_result, modem.h); when one meets a stream of data before
// any answer came, nothing more is asked: a modem left in reception.
bool v253_ask_modem(int16_t commid, Listing* vsm, bool known);

// Prepares a V.253 modem once asked: selects a format from vsm, the modem's
// list, then "AT+VLS=0", "AT+VSD=128,50" (kSilenceSeconds, silence.h),
// "AT+VIT=60", and on a port that is not a USB modem "AT+IFC=2,2" (RTS/CTS
// both ways). Fills *session and returns true.
//
// The format: each method of vsm_candidates (vsm_list.h; forced: the one
// asked for, else by preference) is asked for in turn with all four
// parameters ("AT+VSM=1,8000,0,0"), its answer read whole and traced
// (listing.h), until the modem answers OK: that method is the session's.
// Anything else (ERROR, no answer) goes on to the next. Returns false, with
// nothing more sent, after one line: when the modem offers no format of ours
// (or not the one forced, or the port cannot carry it), naming what it
// offered; when it refused every one asked for, naming each with its command
// and answer ("The modem on COM3 refused every voice format of ours it
// offers: u8 (AT+VSM=1,8000,0,0: ERROR), ...").
bool v253_init_modem(int16_t commid, const VoiceFormat* forced, const Listing& vsm,
                     VoiceSession* session);

// Takes the line: "AT+VLS=1".
void v253_answer_phone(int16_t commid);

// The recording's beep: "AT+VTS=[1000,0,70]", 0.7 s.
constexpr const char* kV253Beep = "AT+VTS=[1000,0,70]";
// Caller ID on.
constexpr const char* kV253CallerId = "AT+VCID=1";
