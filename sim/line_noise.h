// The line's samples once the caller has gone (--line-level): steady noise at a level, or
// silence, coded as the +VSM method's format would carry it.
//
// A level in dBm0 is the noise's power against a sine 3.14 dB below the coding's full scale (the
// G.711 reference; 16-bit linear full scale is 32,767). The noise is near-Gaussian (a sum of four
// uniform draws), so its peaks reach about three times its RMS. The formats coded are the PCM
// ones: u8, s8, ulaw, alaw (the G.711 encoders, in their textbook form) and s16 (little-endian);
// for any other (ima, a vendor's own) the samples are random bytes, as without --line-level.
#pragma once

#include <cstddef>
#include <cstdint>

#include "options.h"

namespace modemsim {

class LineNoise {
public:
    // `format`: the format's name (modem/voice_format.h), or nullptr for a vendor's own coding.
    LineNoise(LineSound sound, double dbm0, const char* format);
    // Fills out[0..n) with the next bytes of the line (undoubled). A 16-bit sample split
    // between two calls is finished in the next.
    void fill(uint8_t* out, size_t n);

private:
    int16_t next_sample();
    size_t code(int16_t sample, uint8_t* out) const;  // bytes of one sample

    enum class Coding { Random, U8, S8, Ulaw, Alaw, S16 };
    Coding coding_ = Coding::Random;
    bool silent_ = false;
    double rms_ = 0;  // of the noise, in 16-bit units
    uint32_t rng_ = 0x2F6B2A1Du;
    uint8_t pending_ = 0;  // the high byte of an s16 sample still to go
    bool has_pending_ = false;
};

}  // namespace modemsim
