// Bytes with a fixed role on the modem line.
//
// CR ends every command line. In voice data DLE is the escape: DLE DLE stands
// for one data byte 0x10 (both ways), DLE ETX from us ends the data we send,
// and DLE followed by anything else from the modem reports an event, such as
// the caller's touch-tone key ('0'-'9', '*', '#').
#pragma once

constexpr char CR = 0x0D;
constexpr char DLE = 0x10;
constexpr char ETX = 0x03;
