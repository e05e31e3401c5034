#include "sip/codec.h"

#include <strings.h>
#include <cstring>

namespace sip_line {

const Codec kCodecs[] = {
    {"PCMU", 0, "ulaw", 0xFF},
    {"PCMA", 8, "alaw", 0xD5},
};
const size_t kCodecCount = sizeof kCodecs / sizeof kCodecs[0];

const Codec* find_codec(std::string_view name) {
    for (const Codec& c : kCodecs)
        if (name.size() == std::strlen(c.name) &&
            strncasecmp(name.data(), c.name, name.size()) == 0)
            return &c;
    return nullptr;
}

const VoiceFormat& codec_voice_format(const Codec& codec) {
    // Both rows are in the voice formats' table; a codec without one would
    // be a fault of this file, seen by the first test.
    return *find_voice_format(codec.voice_format);
}

namespace {

// G.711's segment of a magnitude: the position of its highest set bit above
// the segment's base.
int segment(int magnitude, int base) {
    int seg = 0;
    for (int m = magnitude >> base; m > 1 && seg < 7; m >>= 1) ++seg;
    return seg;
}

uint8_t encode_ulaw(int16_t sample) {
    constexpr int kBias = 0x84, kClip = 32635;
    int sign = sample < 0 ? 0x80 : 0;
    int magnitude = sample < 0 ? -int(sample) : sample;
    if (magnitude > kClip) magnitude = kClip;
    magnitude += kBias;
    int seg = segment(magnitude, 7);
    int mantissa = (magnitude >> (seg + 3)) & 0x0F;
    return uint8_t(~(sign | (seg << 4) | mantissa));
}

uint8_t encode_alaw(int16_t sample) {
    int sign = sample < 0 ? 0 : 0x80;
    int magnitude = sample < 0 ? -(int(sample) + 1) : sample;
    magnitude >>= 3;  // A-law works on 13 bits
    int seg = segment(magnitude, 4);
    int mantissa = (magnitude >> (seg < 2 ? 1 : seg)) & 0x0F;
    return uint8_t((sign | (seg << 4) | mantissa) ^ 0x55);
}

}  // namespace

uint8_t encode_sample(const Codec& codec, int16_t sample) {
    return codec.payload_type == 0 ? encode_ulaw(sample) : encode_alaw(sample);
}

}  // namespace sip_line
