// The conversions, one pair per kind of voice format: the Rockwell format
// through the pvftools (rockwell_codec.cc), the 8,000 Hz formats of the V.253
// commands through sox (sox_codec.cc). Neither holds a codec of its own.
//
// to_msg: any sound file sox reads -> a message file in `format` (the voice
// data as it goes over the line, DLE-doubled). to_wav: a message file in
// `format` -> a 16-bit mono WAV at the format's own sample rate, so that
// converting it back gives the same message. Both throw Error/Interrupted
// (convert_io.h) and leave no output unless they succeed; a clean conversion
// writes nothing to stderr.
#pragma once

#include <string>

#include "modem/voice_format.h"

namespace answer_convert {

void rockwell_to_msg(const std::string& in, const std::string& out);
void rockwell_to_wav(const std::string& in, const std::string& out);

// For every format but "rockwell".
void sox_to_msg(const VoiceFormat& format, const std::string& in, const std::string& out);
void sox_to_wav(const VoiceFormat& format, const std::string& in, const std::string& out);

}  // namespace answer_convert
