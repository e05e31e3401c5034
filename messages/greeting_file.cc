#include "messages/greeting_file.h"

#include <sys/stat.h>

#include <iostream>

namespace {

bool there(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string greeting_file(const std::string& own, const VoiceFormat& format) {
    static const std::string kSuffix = ".msg";
    const std::string stem = own.substr(0, own.size() - kSuffix.size());
    const std::string made = stem + "." + format.name + kSuffix;
    if (&format != &rockwell_voice_format()) return made;
    // Anything at the owner's name, even what is no file, is the owner's: the
    // player says what is wrong with it, as it always did.
    return there(own) || !there(made) ? own : made;
}

void tell_missing_greeting(const std::string& file, const VoiceFormat& format) {
    if (&format == &rockwell_voice_format() || there(file)) return;
    // "greet1.u8.msg" -> "greet1": the sound file the owner would start from.
    std::string stem = file.substr(0, file.size() - (std::string(format.name).size() + 5));
    std::cout << "No greeting in the " << format.name << " format: " << file
              << " is not there; answer-convert to-msg --format " << format.name << " " << stem
              << ".wav " << file << " makes it" << std::endl;
}

std::string prompt_file(const std::string& name, const VoiceFormat& format,
                        const std::string& installed) {
    std::string own = greeting_file(name + ".msg", format);
    if (there(own)) return own;
    return installed + "/" + name + "." + format.name + ".msg";
}
