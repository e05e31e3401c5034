// The line rates the driver knows: one table for the definition text, the
// settings record and termios, so that every rate one of them accepts the
// others accept too.
//
// A rate is named in the settings record (DCB::BaudRate, 16 bits) either by
// its bit/s or, for the rates that have one, by its CBR_ code (0xFF00 and
// up). 115,200 bit/s does not fit the field as bit/s: it is named only by
// its code, CBR_115200. In a definition text a rate is its bit/s or its
// two-digit short form ("24" for 2400, "11" for 110).
#pragma once

#include "platform/comm.h"

#include <termios.h>
#include <cstdint>

namespace platform {

struct LineRate {
    unsigned bits;           // bit/s
    speed_t speed;           // the termios speed
    uint16_t code;           // its CBR_ code, or 0 when it has none
    const char* short_form;  // two-digit form in a definition text, or null
};

inline constexpr LineRate kLineRates[] = {
    {110, B110, CBR_110, "11"},
    {300, B300, CBR_300, "30"},
    {600, B600, CBR_600, "60"},
    {1200, B1200, CBR_1200, "12"},
    {2400, B2400, CBR_2400, "24"},
    {4800, B4800, CBR_4800, "48"},
    {9600, B9600, CBR_9600, "96"},
    {19200, B19200, CBR_19200, "19"},
    {38400, B38400, CBR_38400, nullptr},
    {57600, B57600, 0, nullptr},
    {115200, B115200, CBR_115200, nullptr},
};

// The row a settings record's BaudRate names (bit/s or a CBR_ code), or null.
inline const LineRate* rate_of_record(uint16_t baud_rate) {
    for (const LineRate& r : kLineRates)
        if ((r.bits <= 0xFFFF && r.bits == baud_rate) || (r.code != 0 && r.code == baud_rate))
            return &r;
    return nullptr;
}

}  // namespace platform
