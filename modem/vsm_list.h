// The voice compression methods a V.253 modem offers: its answer to
// "AT+VSM=?", one method a line, and the choice of one of them.
//
// A method line is "<number>,"<name>",<bits>,<timing>,<rates>,<sds>,<sel>"
// ("128,"8-BIT LINEAR",8,0,(7200,8000),(0),(0)"); some modems leave out the
// last two, some put spaces after the commas, some put "+VSM: " before it.
// A rate field and the two silence fields (the silence compression's
// sensitivity, the silence expansion) are each one value or a list in
// parentheses of values and ranges ("(7200-8000, 11025)", "(127-129)"). The
// numbers are the vendor's: what a method is comes from its name and its
// bits (voice_format.h). Only methods that offer 8,000 samples a second are
// of use: every format of ours but the Rockwell one runs at 8,000 Hz.
//
// A method is selected with all four parameters, "AT+VSM=<number>,8000,
// <sds>,<sel>" (vsm_command): some modems refuse the short form. For each
// silence field that is 0 (nothing done about silence) when the field's
// values hold it, else its lowest value; 0 when the line has no such field.
//
// Failure contract: any text is taken. A line that does not have the form of
// a method (garbled, cut short, a number out of range) is counted as such
// and left out; the list holds at most kMaxVsmMethods methods, the others
// only counted. Nothing is allocated.
#pragma once

#include "modem/voice_format.h"

#include <cstddef>
#include <string_view>

constexpr int kMaxVsmName = 31;
constexpr int kMaxVsmMethods = 16;

struct VsmMethod {
    unsigned number = 0;                  // the modem's number for it, for "AT+VSM=<number>,8000"
    char name[kMaxVsmName + 1] = {};      // as the modem gave it
    unsigned bits = 0;                    // bits per sample
    bool rate_8000 = false;               // 8,000 samples a second is among its rates
    unsigned sds = 0;                     // the silence sensitivity to select it with
    unsigned sel = 0;                     // the silence expansion to select it with
    const VoiceFormat* format = nullptr;  // the format it is (vsm_voice_format), or null
};

// Reads one line of the answer (without its CR LF). Returns false, and
// leaves *method in an unspecified state, for a line that is not a method.
bool parse_vsm_line(std::string_view line, VsmMethod* method);

struct VsmList {
    VsmMethod methods[kMaxVsmMethods];
    int count = 0;      // methods kept
    int more = 0;       // methods beyond kMaxVsmMethods, not kept
    int malformed = 0;  // lines that were not a method

    // Adds the line when it is a method; counts it otherwise.
    void take_line(std::string_view line);
};

// The methods worth asking for, in the order to ask: those of format
// `forced` when given, else those of every format chosen without being asked
// for (VoiceFormat::preference), the most preferred first; only methods at
// 8,000 Hz; of equals, the first listed first. Into out[0..kMaxVsmMethods);
// returns how many.
int vsm_candidates(const VsmList& list, const VoiceFormat* forced,
                   const VsmMethod* out[kMaxVsmMethods]);

// The first of vsm_candidates, or nullptr when there is none.
const VsmMethod* choose_vsm_method(const VsmList& list, const VoiceFormat* forced);

// The command that selects the method: "AT+VSM=128,8000,127,0", into
// out[0..size) (cut to fit).
void vsm_command(const VsmMethod& method, char* out, size_t size);

// The methods in words for a console line, into out[0..size) (cut to fit):
// 140 "2 Bit ADPCM" 2 bits, 141 "4 Bit ADPCM" 4 bits; "no method" when none.
void describe_vsm_list(const VsmList& list, char* out, size_t size);
