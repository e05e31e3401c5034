// The voice compression methods a V.253 modem offers: its answer to
// "AT+VSM=?", one method a line, and the choice of one of them.
//
// A method line is "<number>,"<name>",<bits>,<timing>,<rates>" and maybe more
// fields ("128,"8-BIT LINEAR",8,0,(7200,8000),(0),(0)"); a rate field is one
// rate or a list in parentheses of rates and ranges ("(4800-11025)"). Some
// modems put "+VSM: " before it. The numbers are the vendor's: what a method
// is comes from its name and its bits (voice_format.h). Only methods that
// offer 8,000 samples a second are of use: every format of ours but the
// Rockwell one runs at 8,000 Hz.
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

// The method to use: the one of format `forced` when given, else the one of
// the most preferred format (VoiceFormat::preference) the modem offers, at
// 8,000 Hz; the first listed of equals. nullptr when there is none.
const VsmMethod* choose_vsm_method(const VsmList& list, const VoiceFormat* forced);

// The methods in words for a console line, into out[0..size) (cut to fit):
// 140 "2 Bit ADPCM" 2 bits, 141 "4 Bit ADPCM" 4 bits; "no method" when none.
void describe_vsm_list(const VsmList& list, char* out, size_t size);
