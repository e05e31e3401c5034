// Questions to the modem whose answer is a list ("AT+FCLASS=?",
// "AT+VSM=?"): the answer read whole, line by line, up to its "OK" or
// "ERROR".
//
// A wait for an answer (modemresult) holds 255 characters and ends at the
// first "OK" anywhere in them; a list can be longer than that (seven "+VSM"
// methods are about 300 characters) and must be read to its end so that the
// next command's answer is not taken for part of it. The lines of the list
// are traced between the "sending: " line and the "got:" line, as they came.
//
// Failure contract: any text is taken. The answer ends at a line "OK" (code
// kResultOk) or "ERROR" (kResultNone, the line traced like a listed one), at
// the idle limit (kResultNone), or once kMaxListingBytes bytes have come
// without either (kResultNone, a modem that talks without end). Lines beyond
// what fits are counted in `dropped`, not kept. Nothing is allocated. The
// serial layer's exceptions pass through (modem.h).
#pragma once

#include <cstdint>
#include <string_view>

constexpr int kMaxListingLines = 24;
constexpr int kMaxListingLine = 100;  // characters kept of one line
constexpr long kMaxListingBytes = 8192;

struct Listing {
    char lines[kMaxListingLines][kMaxListingLine + 1] = {};
    int count = 0;
    int dropped = 0;     // lines that did not fit
    bool ok = false;     // it ended with "OK"
    bool error = false;  // it ended with "ERROR"

    std::string_view line(int i) const { return lines[i]; }
};

// Sends question, traced, and reads the answer whole into *answer. The
// command's echo, empty lines and ring reports are not part of the list.
// Returns the code traced as "got:".
int ask(int16_t commid, const char* question, Listing* answer);
