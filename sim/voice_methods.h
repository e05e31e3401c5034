// The voice compression methods a V.253 modem offers: what AT+VSM=? lists, one list per
// --vsm-list, and what each method costs on the line.
//
// The numbers are the vendor's own and do not carry over between vendors (on a Conexant
// controller 129 is IMA ADPCM, on an Intel part 16-bit linear), so a host must choose by name.
// A method whose coding is one of the project's voice formats names that format; its bits per
// sample, and so its bytes a second, come from the format table (modem/voice_format.h). A
// vendor's own ADPCM names none and carries its own bits.
//
// The lists copy the shapes seen in vendor references: one line per method, number, quoted name,
// bits, timing, then the rates as one number, a set "(7200,8000)" or a range "(7200-11025)", then
// the silence parameters; the MultiTech's as its reference prints them, with spaces after the
// commas, a range and a rate in one field, and silence fields without 0. Three lists are bad on purpose: empty (only OK), garbled (no line can be
// read) and cut (the answer stops in the middle of a line and no result follows).
#pragma once

#include <cstddef>
#include <string>

#include "options.h"

namespace modemsim {

struct VoiceMethod {
    int number;          // what AT+VSM=<number>,<rate> selects
    const char* name;    // as the modem names it in AT+VSM=?
    const char* format;  // the project's format name for this coding, or nullptr (a vendor's own)
    unsigned bits;       // bits per sample when `format` is nullptr
    unsigned rate_lo, rate_hi;   // the sample rates it takes (a set of two, or a range)
    bool range;                  // rate_lo..rate_hi is a range; otherwise the rates are the two
    const char* tail;            // the silence parameters as listed: two fields, each a value or
                                 // a list in parentheses of values and ranges
    const char* text = nullptr;  // the whole line as this vendor prints it, when not the usual
};

// The methods of `list` (none for the bad lists), and how many.
const VoiceMethod* voice_methods(VsmList list, size_t& count);
// The method `number` of `list`, or nullptr.
const VoiceMethod* find_voice_method(VsmList list, long number);
// True when `method` takes `rate` samples a second.
bool takes_rate(const VoiceMethod& method, long rate);
// True when `value` is among the values its silence field `field` (0: the sensitivity, 1: the
// expansion) lists.
bool takes_silence(const VoiceMethod& method, int field, long value);
// Voice data a second of `method` at `rate` samples a second.
double method_bytes_per_second(const VoiceMethod& method, long rate);
// The body of the answer to AT+VSM=?: each line followed by CR LF. `complete` is false for the
// cut list: no result code may follow it.
std::string vsm_listing(VsmList list, bool& complete);

}  // namespace modemsim
