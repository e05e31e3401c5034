#include "modem/silence_meter.h"

#include "modem/silence.h"

#include <array>
#include <cmath>
#include <cstring>

namespace {

// The sample each byte of an 8-bit coding stands for, in 16-bit units.
using Table = std::array<int16_t, 256>;

constexpr int16_t ulaw_sample(uint8_t code) {
    int u = uint8_t(~code);
    int t = ((u & 0x0F) << 3) + 0x84;
    t <<= (u & 0x70) >> 4;
    return int16_t((u & 0x80) ? 0x84 - t : t - 0x84);
}

constexpr int16_t alaw_sample(uint8_t code) {
    int a = code ^ 0x55;
    int t = (a & 0x0F) << 4;
    int segment = (a & 0x70) >> 4;
    if (segment == 0)
        t += 8;
    else
        t = (t + 0x108) << (segment - 1);
    return int16_t((a & 0x80) ? t : -t);
}

template <typename Sample>
constexpr Table table_of(Sample sample) {
    Table t{};
    for (int b = 0; b < 256; ++b) t[size_t(b)] = sample(uint8_t(b));
    return t;
}

constexpr Table kUnsigned = table_of([](uint8_t b) { return int16_t((int(b) - 128) * 256); });
constexpr Table kSigned = table_of([](uint8_t b) { return int16_t(int8_t(b) * 256); });
constexpr Table kUlaw = table_of(ulaw_sample);
constexpr Table kAlaw = table_of(alaw_sample);

// 0 dBm0 as an RMS in 16-bit units: a full-scale sine is +3.14 dBm0.
const double kZeroDbm0 = 32767.0 / std::sqrt(2.0) / std::pow(10.0, 3.14 / 20.0);

// The threshold as the window's power times its samples squared, so that
// a window is compared without a division: n * squares - sum * sum < this.
const int64_t kQuietBelow = [] {
    double rms = kZeroDbm0 * std::pow(10.0, kSilenceThresholdDbm0 / 20.0);
    double n = SilenceMeter::kWindowSamples / 4;
    return int64_t(rms * rms * n * n);
}();

constexpr int kQuietWindows = kSilenceSeconds * 8000 / SilenceMeter::kWindowSamples;

}  // namespace

SilenceMeter::SilenceMeter(const VoiceFormat& format) {
    static constexpr struct {
        const char* name;
        const Table* table;
    } kTables[] = {{"u8", &kUnsigned}, {"s8", &kSigned}, {"ulaw", &kUlaw}, {"alaw", &kAlaw}};
    for (const auto& t : kTables)
        if (std::strcmp(format.name, t.name) == 0) {
            coding_ = Coding::table;
            table_ = t.table->data();
        }
    if (std::strcmp(format.name, "s16") == 0) coding_ = Coding::s16;
    // Samples 2 and 7 of every 8: 5 and 3 apart in turn.
    if (coding_ == Coding::table) {
        phase_mask_ = 7;
        taken_ = 1u << 2 | 1u << 7;
    } else if (coding_ == Coding::s16) {
        phase_mask_ = 15;
        taken_ = 3u << 4 | 3u << 14;
    }
}

void SilenceMeter::close_window() {
    int64_t n = count_;
    int64_t power = n * squares_ - sum_ * sum_;
    if (power < kQuietBelow) {
        if (++quiet_windows_ >= kQuietWindows) silent_ = true;
    } else {
        quiet_windows_ = 0;
        heard_ = true;
    }
    sum_ = squares_ = 0;
    count_ = 0;
}
