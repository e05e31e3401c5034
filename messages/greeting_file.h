// Which file holds a greeting for the voice format of a call.
//
// The owner's own greeting is greetN.msg, in the Rockwell format; answerd
// makes greetN.<format>.msg for every format from a sound file (greetN.wav).
// For the Rockwell format greetN.msg wins when both are there; for any other
// format only the format's own file will do, since the Rockwell bytes played
// to a mu-law modem would be noise. With no file there at all the name is
// still returned, so that the player says it is missing as it always did.
#pragma once

#include "modem/voice_format.h"

#include <string>

// The owner's names of the first and the second greeting, in the current
// directory.
constexpr const char* kGreeting1 = "greet1.msg";
constexpr const char* kGreeting2 = "greet2.msg";

// `own` is the owner's name for the greeting ("greet1.msg", or a path ending
// in it).
std::string greeting_file(const std::string& own, const VoiceFormat& format);

// For a format other than the Rockwell one: when nothing stands at `file`
// (greeting_file's name for it), one line saying which greeting the call
// has none of and the command that makes it ("No greeting in the u8 format:
// greet1.u8.msg is not there; answer-convert to-msg --format u8 greet1.wav
// greet1.u8.msg makes it"). The player then says "Cannot play" as always.
// A missing Rockwell greeting is told by the player alone, as it always was.
void tell_missing_greeting(const std::string& file, const VoiceFormat& format);

// The file of one of the system's prompts (messages by phone: "remote-menu")
// for the voice format: the owner's own recording in the current directory
// when there is one (as a greeting: NAME.msg or NAME.<format>.msg), else the
// one installed in `installed` (NAME.<format>.msg), made for every format.
std::string prompt_file(const std::string& name, const VoiceFormat& format,
                        const std::string& installed);
