#include "messages/greeting_file.h"

#include <sys/stat.h>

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

std::string prompt_file(const std::string& name, const VoiceFormat& format,
                        const std::string& installed) {
    std::string own = greeting_file(name + ".msg", format);
    if (there(own)) return own;
    return installed + "/" + name + "." + format.name + ".msg";
}
