// The modem's serial port: opened and configured once, then single bytes each
// way by polling the communications driver.
//
// There is no buffering, framing or timing here: sendchar hands a byte over
// only when the driver reports its transmit queue empty, and rcvchar never
// waits. The driver counts as queued only what lies beyond a UART's FIFO
// (kLineFifo, 64 bytes, comm.h), so up to that many bytes can be in flight on
// the line when sendchar returns; output still goes at the pace of the line
// and of CTS. What an empty poll costs in time is the driver's business.
//
// Failure contract: initport reports its failures in its result and on the
// console, and leaves nothing open. Once the port is open, sendchar and
// rcvchar poll the driver, and the poll throws platform::LineLost when the
// line goes away (hang-up, a modem switched off or unplugged) and
// platform::Stopped when a signal asked the program to stop (comm.h,
// signals.h). Neither is caught here: they unwind through the layers above,
// whose resources are held by objects that release them, to the program entry
// (answering/main.cc), which ends the run with its own exit status.
#pragma once

#include <cstddef>
#include <cstdint>

// The bytes that may still be on their way to the modem when sendchar
// returns: a UART's FIFO (kLineFifo, comm.h).
extern const size_t kBytesInFlight;

// 38,400 and 115,200 bit/s as initport and set_port_rate take them: the
// driver's codes CBR_38400 and CBR_115200, for the layers above, which do not
// see the driver.
extern const uint16_t kBaudRate38400;
extern const uint16_t kBaudRate115200;

// Opens "COM<com_number>" at baud_rate (bit/s or a CBR_ code), 8N1 with RTS/CTS
// flow control and 1024-byte queues. Returns the port identifier (never 0), or
// 0 after printing one "Error #<value> in <call>" line for the step that
// failed, followed by one line saying in words which port and device it was,
// why, and what to do.
int initport(int com_number, uint16_t baud_rate);

// Sets the open port to another rate (bit/s or a CBR_ code), the other
// settings as initport made them. Returns true, or false after printing the
// "Error #<value> in SetCommState" line and the line that explains it; the
// port then keeps its rate.
bool set_port_rate(int16_t commid, uint16_t baud_rate);

// True when the port is a USB modem of the CDC-ACM kind (/dev/ttyACM*,
// also behind a symbolic link): it takes data as fast as the host gives
// it, whatever the rate. A UART, or a USB adapter to one, carries only what
// its rate allows.
bool port_ignores_rate(int16_t commid);

// Waits until the transmit queue is empty, then queues character. While the
// modem takes nothing for a long time, says so once on the console.
void sendchar(int16_t commid, char character);

// Stores one received byte in *character and returns 1, or returns 0 and leaves
// *character alone when nothing is waiting.
int rcvchar(int16_t commid, char* character);

// Puts one byte back, for a reader that took one too many: the next rcvchar
// on the port returns it before anything the driver holds. One byte at most
// is held (a second replaces the first).
void put_back(int16_t commid, char character);

// sendchar for a block: waits, as sendchar does, until the transmit queue is
// empty, then queues all n bytes at once (waiting inside, in the driver's
// polls, when they are more than its queue holds). One write to the device
// for many bytes, where sendchar makes one a byte.
void send_bytes(int16_t commid, const char* bytes, size_t n);

// Waits until the transmit queue is empty, as sendchar does before it
// sends; the bytes that come meanwhile go into received[0..room), up to
// room of them (the rest stay queued). Returns how many it took.
size_t await_sent(int16_t commid, char* received, size_t room);

// sendchar that also takes one byte from the receive queue, when the polls it
// makes anyway find one there, into *received; returns 1 then, else 0. For
// a sender that listens while it sends (the caller's keys during a
// playback): an rcvchar of its own between the bytes would be one poll more
// each, and an idle poll between two sends makes the driver sleep.
int sendchar_take(int16_t commid, char character, char* received);

// Prints "Error #<err> in <errorstring>" as one line.
void ShowError(int err, const char* errorstring);

// Raises (on) or drops the port's DTR line. False where the device has no
// such line (a pseudo-terminal).
bool set_dtr(int16_t commid, bool on);

// The port's name ("COM3") and device path, for messages; valid while it is open.
void port_name(int16_t commid, const char** name, const char** path);

// Whether a key on the console ends the port's idle waits at once, so that a
// wait that looks for keys only between idle limits (the ring wait) sees one
// within milliseconds (comm.h, "Keys"); off when the port is opened.
void set_key_ends_idle(int16_t commid, bool on);

// Closes the port: puts back the settings the device had before initport
// and lets go of it, whatever fails. Returns true, or false after printing
// "Error #<value> in CloseComm" and one line saying why (the settings could
// not be put back).
bool close_port(int16_t commid);
