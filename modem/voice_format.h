// The voice formats a modem can carry, one row each: every format's name,
// sample rate and data rate, and how a V.253 modem's "AT+VSM=?" list names
// each of them. The rows are modem/voice_formats.def, the one table of them
// for the C++ programs and for answerd (whose Python table the build makes
// from that file).
//
// A format's name is the same everywhere: in the console's "Modem:" line, in
// the converter's --format, in answer's report and in the files made for it
// ("greet1.ulaw.msg"). bytes_per_second is the rate of voice data on the line
// before DLE doubling; it turns a length in seconds into bytes and back
// (--max-seconds, the length of a message).
//
// "rockwell" is the Rockwell "#" command set's own 4-bit ADPCM at 7,200 Hz;
// the others are the 8,000 Hz formats of the V.253 "+V" commands.
//
// A V.253 modem names its compression methods in its own words and numbers
// them as it likes (129 is IMA ADPCM on one chip and 16-bit linear on
// another), so a method is known by its name and its bits per sample, never
// by its number. A plain "ADPCM", "4 Bit ADPCM" or "2 Bit ADPCM" is some
// vendor's own coding, not IMA ADPCM, and matches nothing.
#pragma once

#include <cstddef>
#include <string_view>

constexpr size_t kMaxVsmNames = 3;

struct VoiceFormat {
    const char* name;           // "rockwell", "ulaw", ...
    const char* description;    // for people: "G.711 mu-law, 8000 Hz"
    unsigned sample_rate;       // samples a second
    unsigned bits_per_sample;   // 4, 8 or 16
    unsigned bytes_per_second;  // voice data a second, undoubled
    // The names a "+VSM=?" list gives the method, upper case; the method
    // must also have bits_per_sample bits. None for "rockwell".
    const char* vsm_names[kMaxVsmNames];
    // Chosen without being asked for, when the modem offers several: the
    // lower first; 0: only when asked for (--voice-format).
    unsigned preference;
};

// Every format, today's Rockwell one first; constexpr, so that the constants
// made from a row (the converter's RMD header) are too.
inline constexpr VoiceFormat kVoiceFormats[] = {
#define VOICE_FORMAT(name, description, sample_rate, bits, bytes_per_second, preference, ...) \
    {name, description, sample_rate, bits, bytes_per_second, {__VA_ARGS__}, preference},
#include "modem/voice_formats.def"
#undef VOICE_FORMAT
};
inline constexpr size_t kVoiceFormatCount = sizeof kVoiceFormats / sizeof kVoiceFormats[0];

// The Rockwell set's format, the table's first row.
inline constexpr const VoiceFormat& kRockwellVoiceFormat = kVoiceFormats[0];

// The format of that name, or nullptr.
const VoiceFormat* find_voice_format(std::string_view name);

// Today's format, the Rockwell set's.
const VoiceFormat& rockwell_voice_format();

// The format a "+VSM=?" method of that name and bits per sample is, or
// nullptr. The name is compared without regard to case or to spaces around
// it.
const VoiceFormat* vsm_voice_format(std::string_view vsm_name, unsigned bits);
