// What one call speaks to its modem: the command set and the voice format.
//
// The Rockwell "#" set and the V.253 "+V" set do the same jobs with other
// commands (see v253.h); the layers above pass a VoiceSession down, so that
// every command sequence and voice mode speaks the set the modem was found
// to speak, and every length in seconds is counted in the session's format.
#pragma once

#include "modem/voice_format.h"

enum class CommandSet { rockwell, v253 };

struct VoiceSession {
    CommandSet commands = CommandSet::rockwell;
    const VoiceFormat* format = &rockwell_voice_format();
    unsigned vsm_method = 0;  // V.253: the modem's number of the format's method
};

// "Rockwell voice commands" / "V.253 voice commands", for the console.
inline const char* command_set_text(CommandSet set) {
    return set == CommandSet::v253 ? "V.253 voice commands" : "Rockwell voice commands";
}
