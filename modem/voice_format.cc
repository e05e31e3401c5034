#include "modem/voice_format.h"

const VoiceFormat kVoiceFormats[] = {
    {"rockwell", "Rockwell 4-bit ADPCM, 7200 Hz", 7200, 4, 3600},
    {"ulaw", "G.711 mu-law, 8000 Hz", 8000, 8, 8000},
    {"alaw", "G.711 A-law, 8000 Hz", 8000, 8, 8000},
    {"u8", "unsigned 8-bit linear, 8000 Hz", 8000, 8, 8000},
    {"s8", "signed 8-bit linear, 8000 Hz", 8000, 8, 8000},
    {"ima", "IMA ADPCM, 4 bits, 8000 Hz", 8000, 4, 4000},
    {"s16", "signed 16-bit linear, 8000 Hz", 8000, 16, 16000},
};
const size_t kVoiceFormatCount = sizeof kVoiceFormats / sizeof kVoiceFormats[0];

const VoiceFormat* find_voice_format(std::string_view name) {
    for (size_t i = 0; i < kVoiceFormatCount; ++i)
        if (name == kVoiceFormats[i].name) return &kVoiceFormats[i];
    return nullptr;
}

const VoiceFormat& rockwell_voice_format() { return kVoiceFormats[0]; }
