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
// The power is estimated from one sample in four, taken 3 and 5 samples
// apart in turn (200 of each window's 800): the recording's own loop costs
// little more per byte than this meter would, and a power needs no more.
// The two spacings keep a steady tone from being taken at one phase only,
// which would read as no sound at all.
//
// Failure contract: any bytes are taken; nothing is allocated, nothing can
// fail. Per byte it costs a shift and a test of the byte's place, and one
// byte in four a table look-up and two additions.
#pragma once

#include "modem/voice_format.h"

#include <cstdint>

class SilenceMeter {
public:
    explicit SilenceMeter(const VoiceFormat& format);

    // Whether the format is one the meter reads.
    bool measures() const { return coding_ != Coding::none; }

    // One data byte of the recording (a doubled DLE is one data byte), and
    // its place among them (0 for the first). True at the byte that
    // completes kSilenceSeconds below the threshold. The bytes must come in
    // order, each once; which are measured follows from their places alone,
    // so a byte that is not costs a shift and a test.
    bool put(uint8_t byte, long place) {
        unsigned phase = unsigned(place) & phase_mask_;
        if (!((taken_ >> phase) & 1u)) return false;
        return take(byte, phase);
    }

    // The event a modem would have sent for the silence: 'q' when some sound
    // came before it (quiet after speech), 's' when none did.
    char event() const { return heard_ ? 'q' : 's'; }

    // One window: 0.1 s at 8,000 samples a second.
    static constexpr int kWindowSamples = 800;

private:
    enum class Coding { none, table, s16 };
    static constexpr int kMeasured = kWindowSamples / 4;  // of a window's samples

    // A measured place's byte: into the window (s16: its low byte kept
    // for the high byte that follows).
    bool take(uint8_t byte, unsigned phase) {
        int32_t sample;
        if (coding_ == Coding::table) {
            sample = table_[byte];
        } else if (!(phase & 1u)) {
            low_ = byte;
            return false;
        } else {
            sample = int16_t(uint16_t(low_ | (unsigned(byte) << 8)));
        }
        sum_ += sample;
        squares_ += int64_t(sample) * sample;
        if (++count_ == kMeasured) close_window();
        return silent_;
    }
    void close_window();

    Coding coding_ = Coding::none;
    const int16_t* table_ = nullptr;  // 8-bit codings: each byte's sample, in 16-bit units
    // The places measured: those whose place & phase_mask_ is a bit of taken_
    // (8-bit: the 3rd and the 8th of every 8 bytes; s16: the bytes of the
    // 3rd and the 8th of every 8 samples). None for a coding not read.
    unsigned phase_mask_ = 0;
    unsigned taken_ = 0;
    int64_t sum_ = 0;
    int64_t squares_ = 0;
    int count_ = 0;
    int quiet_windows_ = 0;
    bool silent_ = false;
    bool heard_ = false;
    uint8_t low_ = 0;  // s16: the low byte of the sample being measured
};
