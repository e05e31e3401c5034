#include "modem/voice_format.h"

#include <cctype>

const VoiceFormat* find_voice_format(std::string_view name) {
    for (size_t i = 0; i < kVoiceFormatCount; ++i)
        if (name == kVoiceFormats[i].name) return &kVoiceFormats[i];
    return nullptr;
}

const VoiceFormat& rockwell_voice_format() { return kVoiceFormats[0]; }

namespace {

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

const VoiceFormat* vsm_voice_format(std::string_view vsm_name, unsigned bits) {
    while (!vsm_name.empty() && vsm_name.front() == ' ') vsm_name.remove_prefix(1);
    while (!vsm_name.empty() && vsm_name.back() == ' ') vsm_name.remove_suffix(1);
    for (size_t i = 0; i < kVoiceFormatCount; ++i) {
        const VoiceFormat& f = kVoiceFormats[i];
        if (f.bits_per_sample != bits) continue;
        for (const char* n : f.vsm_names)
            if (n && same_name(vsm_name, n)) return &f;
    }
    return nullptr;
}
