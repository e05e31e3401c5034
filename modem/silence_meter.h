// The level of a recording's voice data, measured as it comes, so that a
// recording ends after kSilenceSeconds below kSilenceThresholdDbm0
// (silence.h) also on a modem that never reports silence.
//
// The data is read as the format codes it: u8 and s8 (8-bit linear), ulaw
// and alaw (G.711, expanded as the standard gives it) and s16 (16-bit
// linear, little-endian, as the converter takes it). The Rockwell format and
// IMA ADPCM are not read: their meter measures nothing and never ends a
// recording (measures() false).
//
// The level of each 0.1 s of samples is its power with its mean taken out
// (a modem's converter may sit off zero), against 0 dBm0: a sine 3.14 dB
// below the coding's full scale (full scale is 32,767 in 16-bit units, into
// which every coding is scaled). kSilenceSeconds of such windows in a row
// below the threshold is silence; one window at or above it starts the
// count afresh, so pauses between words never add up.
//
// Failure contract: any bytes are taken; nothing is allocated, nothing can
// fail. Per byte it costs a table look-up and two additions.
#pragma once

#include "modem/voice_format.h"

#include <cstdint>

class SilenceMeter {
public:
    explicit SilenceMeter(const VoiceFormat& format);

    // Whether the format is one the meter reads.
    bool measures() const { return coding_ != Coding::none; }

    // One data byte of the recording (a doubled DLE is one data byte). True
    // once the data has stayed below the threshold for kSilenceSeconds,
    // and from then on.
    bool put(uint8_t byte) {
        int32_t sample;
        switch (coding_) {
            case Coding::none: return false;
            case Coding::table: sample = table_[byte]; break;
            case Coding::s16:
                if (!odd_) {
                    low_ = byte;
                    odd_ = true;
                    return silent_;
                }
                odd_ = false;
                sample = int16_t(uint16_t(low_ | (unsigned(byte) << 8)));
                break;
            default: return false;
        }
        sum_ += sample;
        squares_ += int64_t(sample) * sample;
        if (++count_ == kWindowSamples) close_window();
        return silent_;
    }

    // The event a modem would have sent for the silence: 'q' when some sound
    // came before it (quiet after speech), 's' when none did.
    char event() const { return heard_ ? 'q' : 's'; }

    // Windows of 0.1 s below the threshold, in a row, that make silence.
    static constexpr int kWindowSamples = 800;  // 0.1 s at 8,000 samples a second

private:
    enum class Coding { none, table, s16 };
    void close_window();

    Coding coding_ = Coding::none;
    const int16_t* table_ = nullptr;  // 8-bit codings: each byte's sample, in 16-bit units
    int64_t sum_ = 0;
    int64_t squares_ = 0;
    int count_ = 0;
    int quiet_windows_ = 0;
    bool silent_ = false;
    bool heard_ = false;
    bool odd_ = false;  // s16: the low byte of a sample came
    uint8_t low_ = 0;
};
