#include "line_noise.h"

#include <cmath>
#include <cstring>

namespace modemsim {

namespace {

// 0 dBm0 as RMS in 16-bit units: a full-scale sine is +3.14 dBm0.
constexpr double kZeroDbm0 = 32767.0 / 1.41421356 / 1.43549;

uint8_t ulaw(int pcm) {
    constexpr int kBias = 0x84, kClip = 32635;
    int sign = pcm < 0 ? 0x80 : 0;
    if (sign) pcm = -pcm;
    if (pcm > kClip) pcm = kClip;
    pcm += kBias;
    int exponent = 7;
    for (int mask = 0x4000; (pcm & mask) == 0 && exponent > 0; --exponent, mask >>= 1) {}
    int mantissa = (pcm >> (exponent + 3)) & 0x0F;
    return static_cast<uint8_t>(~(sign | (exponent << 4) | mantissa));
}

uint8_t alaw(int pcm) {
    pcm >>= 3;  // 13 bits
    int mask = 0xD5;
    if (pcm < 0) {
        mask = 0x55;
        pcm = -pcm - 1;
    }
    int segment = 0;
    for (int end = 0x1F; segment < 8 && pcm > end; end = (end << 1) | 1) ++segment;
    if (segment >= 8) return static_cast<uint8_t>(0x7F ^ mask);
    int value = segment << 4;
    value |= segment < 2 ? (pcm >> 1) & 0x0F : (pcm >> segment) & 0x0F;
    return static_cast<uint8_t>(value ^ mask);
}

}  // namespace

LineNoise::LineNoise(LineSound sound, double dbm0, const char* format) {
    silent_ = sound == LineSound::Silent;
    rms_ = kZeroDbm0 * std::pow(10.0, dbm0 / 20.0);
    if (sound == LineSound::Random || !format) return;
    static constexpr struct {
        const char* name;
        Coding coding;
    } kCodings[] = {{"u8", Coding::U8},
                    {"s8", Coding::S8},
                    {"ulaw", Coding::Ulaw},
                    {"alaw", Coding::Alaw},
                    {"s16", Coding::S16}};
    for (const auto& c : kCodings)
        if (std::strcmp(c.name, format) == 0) coding_ = c.coding;
}

int16_t LineNoise::next_sample() {
    if (silent_) return 0;
    // Four uniform draws in [-1, 1): variance 4/3 in all, so scaled by sqrt(3/4) to RMS 1.
    double sum = 0;
    for (int k = 0; k < 4; ++k) {
        rng_ = rng_ * 1664525u + 1013904223u;
        sum += static_cast<double>(rng_ >> 8) / 8388608.0 - 1.0;
    }
    double v = std::round(sum * 0.8660254 * rms_);
    if (v > 32767) v = 32767;
    if (v < -32768) v = -32768;
    return static_cast<int16_t>(v);
}

size_t LineNoise::code(int16_t s, uint8_t* out) const {
    auto eight_bits = [](int16_t v) {
        int r = static_cast<int>(std::lround(v / 256.0));
        return r > 127 ? 127 : r;
    };
    switch (coding_) {
        case Coding::U8: out[0] = static_cast<uint8_t>(eight_bits(s) + 128); return 1;
        case Coding::S8:
            out[0] = static_cast<uint8_t>(static_cast<int8_t>(eight_bits(s)));
            return 1;
        case Coding::Ulaw: out[0] = ulaw(s); return 1;
        case Coding::Alaw: out[0] = alaw(s); return 1;
        case Coding::S16:
            out[0] = static_cast<uint8_t>(static_cast<uint16_t>(s) & 0xFF);
            out[1] = static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8);
            return 2;
        case Coding::Random: break;
    }
    return 0;
}

void LineNoise::fill(uint8_t* out, size_t n) {
    size_t k = 0;
    if (has_pending_ && n > 0) {
        out[k++] = pending_;
        has_pending_ = false;
    }
    while (k < n) {
        if (coding_ == Coding::Random) {
            rng_ = rng_ * 1664525u + 1013904223u;
            out[k++] = static_cast<uint8_t>(rng_ >> 24);
            continue;
        }
        uint8_t bytes[2];
        size_t m = code(next_sample(), bytes);
        out[k++] = bytes[0];
        if (m == 2) {
            if (k < n) {
                out[k++] = bytes[1];
            } else {
                pending_ = bytes[1];
                has_pending_ = true;
            }
        }
    }
}

}  // namespace modemsim
