// The command dialogue with the voice modem, traced on the console.
//
// commout sends one command line and waits for the answer; modemresult
// gathers the modem's text and classifies it into one of the result codes
// below (kResultNone when nothing is recognised before the idle limit,
// kIdleLimit empty polls in a row).
//
// The gathered text is searched after every byte, and the first text of the
// table found anywhere in it, in table order, wins. Bytes after the text that
// ended a call (the CR LF after "OK") stay queued for the next call. The
// sequences never look at the codes they get: each command waits for its
// answer, or for the idle limit, before the next one goes.
#pragma once

#include "modem/caller_id.h"
#include "modem/key_queue.h"
#include "modem/session.h"

#include <cstdint>

// The result codes of modemresult, in table order.
constexpr int kResultNone = 0;     // nothing recognised before the idle limit
constexpr int kResultOk = 1;       // "OK"
constexpr int kResultVcon = 2;     // "VCON"
constexpr int kResultConnect = 3;  // "CONNECT"
constexpr int kResultSoEtx = 4;    // 0x0E 0x03
constexpr int kResultRing = 5;     // "RING" + CR: a plain ring
constexpr int kResultRing1 = 6;    // "RING1" to "RING3": distinctive rings
constexpr int kResultRing2 = 7;
constexpr int kResultRing3 = 8;

constexpr long kIdleLimit = 100000;
constexpr int kMaxGathered = 255;     // characters of modem text held by one wait
constexpr int kMaxPhoneNumber = 250;  // what fits "ATDT" + number + CR in 256 bytes

// Failure contract: the modem's answers are traced and returned, never acted
// on here; a missing answer costs one idle limit and gives kResultNone. Every
// function below moves bytes through the serial layer and so throws what it
// throws: platform::LineLost when the line goes away, platform::Stopped on a
// stop request (serial.h).

// Prints "sending: <outstring>", sends it with a CR, waits with modemresult,
// prints "got:<code>" and returns the code.
int commout(int16_t commid, const char* outstring);

// The first half of commout: prints "sending: <outstring>" and sends it with
// a CR. The answer is the caller's to read (listing.h).
void send_command(int16_t commid, const char* outstring);

// Gathers modem text until a table text is recognised (its code) or the idle
// limit passes (0). When kMaxGathered characters have come without a match,
// the oldest are dropped, so a table text that comes later is still seen.
int modemresult(int16_t commid);

// modemresult that also hands every byte it gathers to *caller_id. A table
// text inside a caller-ID tag line is part of the caller's details, not an
// answer: it is not returned, and the gathering goes on. A line "ERROR" ends
// the wait at once with kResultNone (it is in no table row).
int modemresult(int16_t commid, CallerIdReader* caller_id);

// Waits up to millis for an event (a key) from the modem in command state,
// keeping what comes in *keys. True when *keys holds one. Other bytes are
// passed over.
bool await_key(int16_t commid, KeyQueue* keys, long millis);

// The wait of the questions that meet a modem a killed run may have left in
// a voice mode (recovery.h): a V.253 modem left in reception on a line that
// keeps sending samples streams voice data, which holds any text, so that
// "OK" found anywhere is no answer. Here an answer counts only as a whole
// line: a table text with nothing else between the CR or LF before it (or
// the start of the wait) and the CR after it; that CR is the last byte taken.
// The wait ends with kResultNone at the idle limit, or once kMaxAnswerBytes
// bytes have come without such a line, which no modem in command state sends
// in answer to one command; *streamed, when given, says whether it was that
// bound that ended it.
constexpr long kMaxAnswerBytes = 8192;
int line_result(int16_t commid, bool* streamed = nullptr);
// commout with line_result's wait, traced the same.
int commout_line(int16_t commid, const char* outstring, bool* streamed = nullptr);

// Sends the command that turns formatted caller ID on in the session's set
// ("AT#CID=1", "AT+VCID=1" for V.253), traced as commout traces it, with its
// answer gathered by *caller_id. Returns false when the modem answered ERROR:
// it has no caller ID.
bool enable_caller_id(int16_t commid, CallerIdReader* caller_id, const char* command);

// The hang-up command: the last command of every call.
constexpr const char* kHangUp = "ath";

// Voice transmission and reception. Their starts and ends go through these
// functions, so that this layer always knows which mode the modem is in and
// hang_up_now() can bring it back from any of them. The mode changes the
// moment the command's CR (or the ending bytes) have gone, whatever answer
// comes, since from then on the modem acts on them.
//
// start_transmit: commout "AT#VTX"; the data that follows goes out with
// sendchar. end_transmit: DLE ETX, then the wait for the modem's answer, traced
// as "got:<code>"; returns the code. start_receive: commout "AT#VRX"; the
// first byte of the next command line ends the reception.
int start_transmit(int16_t commid);
int end_transmit(int16_t commid);
// end_transmit that keeps the events that come before the modem's answer (the
// caller keys while the modem plays what it still holds) in *keys. Either
// command set: it takes the first answer (VCON, or a V.253 modem's OK).
int end_transmit(int16_t commid, KeyQueue* keys);
int start_receive(int16_t commid);

// The same in either command set: "AT+VTX" and "AT+VRX" in the V.253 one.
// A V.253 modem answers the end of transmission with OK (some with VCON);
// end_transmit takes either. A V.253 modem that does not answer CONNECT has
// not left command state: nothing is to end (no end_transmit, no end_receive),
// and a stop later sends only what command state needs.
// The V.253 CONNECT to AT+VRX ends its line with CR LF: those two are taken
// with it (each when it is the next byte, within 100 ms), so that what
// follows is the voice data alone. (The Rockwell set's reception keeps them,
// as it always has.)
int start_transmit(int16_t commid, CommandSet set);
int start_receive(int16_t commid, CommandSet set);

// V.253 only: ends voice reception, which in that set only the host can end.
// Sends DLE !; the modem goes on sending voice data (passed over) until its
// DLE ETX, then answers OK (or VCON), traced as "got:<code>". With no DLE ETX
// within kReceiveEndWaitMs it says so in one line and sends DLE ESC (some
// chips know only that), and waits twice as long again; after that it says
// in one line that the modem did not end the reception, traces "got:0" and
// returns 0, and the call goes on. modem_ended: the modem already sent DLE
// ETX (the recording ended on it), so only its answer is awaited.
int end_receive(int16_t commid, bool modem_ended);
constexpr int kReceiveEndWaitMs = 1000;

// True when the last V.253 reception was one that end_receive could not end
// (no DLE ETX after DLE ! and DLE ESC), until the next reception starts: a
// modem still in voice reception, which takes every command for noise and
// may stream on, so that only a bounded wait (line_result) meets it.
bool reception_unended();

// Ends the call from wherever it was cut off (a stop signal): takes the
// modem back to command mode, then sends kHangUp through commout. A command
// line left unfinished is erased (one BS per character sent) rather than
// ended, so that it never runs; transmission ends with DLE CAN DLE ETX, which
// ends it whether or not the last data byte sent was the first DLE of a pair,
// and stops the greeting at once; reception ends with a CR, which is nothing
// to a modem already in command mode. The modem's answer to the end of a
// voice mode is awaited and traced as "got:<code>". A V.253 reception ends as
// end_receive ends it. Bounded only by the idle limits of its waits: the
// caller bounds it in time.
void hang_up_now(int16_t commid);

// The fixed sequences. initmodem adds one line after its commands when none
// of them got an answer (every code 0), naming the port and its device
// (no_answer_line).
void initmodem(int16_t commid);
// initmodem's commands alone: true when any of them got an answer.
bool init_answered(int16_t commid);
// The line initmodem adds when nothing answered.
void no_answer_line(int16_t commid);
void answerphone(int16_t commid);
// Refuses (one console line, nothing sent) a number longer than kMaxPhoneNumber.
void dialspeakerphone(int16_t commid, const char* phone_number);
void answerspeakerphone(int16_t commid);
