#include "modem/voice_format.h"

#include <cctype>

// Preference: the two G.711 codings first (what telephone lines carry, and
// sox reads them), then 8-bit linear, then IMA ADPCM (half the data, some
// loss). 16-bit linear needs 16,000 B/s, more than a UART at 115,200 bit/s
// carries: only when asked for.
const VoiceFormat kVoiceFormats[] = {
    kRockwellVoiceFormat,
    {"ulaw", "G.711 mu-law, 8000 Hz", 8000, 8, 8000, {"ULAW", "MU-LAW"}, 1},
    {"alaw", "G.711 A-law, 8000 Hz", 8000, 8, 8000, {"ALAW", "A-LAW"}, 2},
    {"u8", "unsigned 8-bit linear, 8000 Hz", 8000, 8, 8000, {"UNSIGNED PCM"}, 3},
    {"s8", "signed 8-bit linear, 8000 Hz", 8000, 8, 8000, {"8-BIT LINEAR", "SIGNED PCM"}, 4},
    {"ima", "IMA ADPCM, 4 bits, 8000 Hz", 8000, 4, 4000, {"IMA ADPCM"}, 5},
    {"s16", "signed 16-bit linear, 8000 Hz", 8000, 16, 16000, {"LINEAR", "16-BIT LINEAR"}, 0},
};
const size_t kVoiceFormatCount = sizeof kVoiceFormats / sizeof kVoiceFormats[0];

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
