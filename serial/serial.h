// The modem's serial port: opened and configured once, then single bytes each
// way by polling the communications driver.
//
// There is no buffering, framing or timing here: sendchar hands a byte over
// only when everything before it has left (so at most one byte is ever in
// flight and output goes at the pace of the line and of CTS), and rcvchar never
// waits. What an empty poll costs in time is the driver's business (comm.h).
#pragma once

#include <cstdint>

// Opens "COM<com_number>" at baud_rate (bit/s or a CBR_ code), 8N1 with RTS/CTS
// flow control and 1024-byte queues. Returns the port identifier (never 0), or
// 0 after printing one "Error #<value> in <call>" line for the step that failed.
int initport(int com_number, uint16_t baud_rate);

// Waits until the transmit queue is empty, then queues character.
void sendchar(int16_t commid, char character);

// Stores one received byte in *character and returns 1, or returns 0 and leaves
// *character alone when nothing is waiting.
int rcvchar(int16_t commid, char* character);

// Prints "Error #<err> in <errorstring>" as one line.
void ShowError(int err, const char* errorstring);
