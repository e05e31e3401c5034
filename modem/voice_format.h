// The voice formats a modem can carry, one row each: the one home of every
// format's name, sample rate and data rate in the C++ programs.
//
// A format's name is the same everywhere: in the console's "Modem:" line, in
// the converter's --format, in answer's report and in the files made for it
// ("greet1.ulaw.msg"). bytes_per_second is the rate of voice data on the line
// before DLE doubling; it turns a length in seconds into bytes and back
// (--max-seconds, the length of a message).
//
// "rockwell" is the Rockwell "#" command set's own 4-bit ADPCM at 7,200 Hz;
// the others are the 8,000 Hz formats of the V.253 "+V" commands.
#pragma once

#include <cstddef>
#include <string_view>

struct VoiceFormat {
    const char* name;           // "rockwell", "ulaw", ...
    const char* description;    // for people: "G.711 mu-law, 8000 Hz"
    unsigned sample_rate;       // samples a second
    unsigned bits_per_sample;   // 4, 8 or 16
    unsigned bytes_per_second;  // voice data a second, undoubled
};

// Every format, today's Rockwell one first.
extern const VoiceFormat kVoiceFormats[];
extern const size_t kVoiceFormatCount;

// The format of that name, or nullptr.
const VoiceFormat* find_voice_format(std::string_view name);

// Today's format, the Rockwell set's.
const VoiceFormat& rockwell_voice_format();
