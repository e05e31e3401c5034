// The level meter of a recording: when it finds silence (5 s below -40
// dBm0, in 0.1 s windows), which event it stands for, and in which formats
// it reads the data at all. The data is made here from levels, with a
// G.711 encoder of the test's own.
#include "modem/silence_meter.h"

#include "modem/silence.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr long kSilentSamples = kSilenceSeconds * 8000L;
const double kZeroDbm0 = 32767.0 / std::sqrt(2.0) / std::pow(10.0, 3.14 / 20);

uint8_t ulaw(int s) {
    int sign = s < 0 ? 0x80 : 0;
    s = std::min(std::abs(s), 32635) + 0x84;
    int exponent = 7;
    for (int mask = 0x4000; !(s & mask) && exponent > 0; mask >>= 1) --exponent;
    return uint8_t(~(sign | exponent << 4 | ((s >> (exponent + 3)) & 0x0F)));
}

// n samples of Gaussian noise at dbm0 (or silence) in the format's bytes.
std::vector<uint8_t> noise(const std::string& format, long n, double dbm0, unsigned seed,
                           int offset = 0) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0, kZeroDbm0 * std::pow(10.0, dbm0 / 20));
    std::vector<uint8_t> out;
    for (long i = 0; i < n; ++i) {
        int s = int(std::lround(std::max(-32768.0, std::min(32767.0, gauss(rng))))) + offset;
        if (format == "u8") out.push_back(uint8_t(std::lround(s / 256.0) + 128));
        if (format == "ulaw") out.push_back(ulaw(s));
        if (format == "s16") {
            out.push_back(uint8_t(uint16_t(s) & 0xFF));
            out.push_back(uint8_t(uint16_t(s) >> 8));
        }
    }
    return out;
}

// The samples put before the meter first says silence; -1 for never.
long silent_after(SilenceMeter* meter, const std::vector<uint8_t>& data, long per_sample = 1,
                  long from = 0) {
    for (size_t i = 0; i < data.size(); ++i)
        if (meter->put(data[i], from + long(i))) return long(i + 1) / per_sample;
    return -1;
}

struct LevelCase {
    const char* name;
    const char* format;
    double dbm0;  // of the noise; -200: digital silence
    int offset;   // a converter off zero, in 16-bit units
    bool silent;
};

void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class Level : public ::testing::TestWithParam<LevelCase> {};

TEST_P(Level, FiveSecondsBelowTheThresholdAreSilenceToTheSample) {
    const LevelCase& c = GetParam();
    const VoiceFormat* f = find_voice_format(c.format);
    ASSERT_NE(f, nullptr);
    SilenceMeter meter(*f);
    ASSERT_TRUE(meter.measures());
    long width = std::string(c.format) == "s16" ? 2 : 1;
    auto data = noise(c.format, 2 * kSilentSamples, c.dbm0, 7, c.offset);
    EXPECT_EQ(silent_after(&meter, data, width), c.silent ? kSilentSamples : -1);
    if (c.silent) {
        EXPECT_EQ(meter.event(), 's') << "nothing was heard before it";
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, Level,
                         ::testing::Values(LevelCase{"u8_digital_silence", "u8", -200, 0, true},
                                           LevelCase{"u8_speech", "u8", -30, 0, false},
                                           LevelCase{"u8_line_noise", "u8", -55, 0, true},
                                           // A converter 3 steps off zero is no sound.
                                           LevelCase{"u8_off_zero", "u8", -200, 768, true},
                                           LevelCase{"ulaw_just_below", "ulaw", -42, 0, true},
                                           LevelCase{"ulaw_just_above", "ulaw", -38, 0, false},
                                           LevelCase{"ulaw_off_zero_noise", "ulaw", -50, 300, true},
                                           LevelCase{"s16_just_below", "s16", -42, 0, true},
                                           LevelCase{"s16_just_above", "s16", -38, 0, false}),
                         [](const ::testing::TestParamInfo<LevelCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(SilenceMeter, PausesBetweenWordsNeverAddUpAndSilenceAfterSpeechIsQuiet) {
    SilenceMeter meter(*find_voice_format("u8"));
    // 4.9 s of quiet, a tenth of a second of speech, 4.9 s of quiet: never 5 s.
    long quiet = kSilentSamples - SilenceMeter::kWindowSamples;
    long place = 0;
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(silent_after(&meter, noise("u8", quiet, -200, 1), 1, place), -1);
        place += quiet;
        EXPECT_EQ(silent_after(&meter, noise("u8", SilenceMeter::kWindowSamples, -25, 2), 1, place),
                  -1);
        place += SilenceMeter::kWindowSamples;
    }
    EXPECT_EQ(silent_after(&meter, noise("u8", kSilentSamples, -200, 3), 1, place), kSilentSamples);
    EXPECT_EQ(meter.event(), 'q') << "silence after speech";
}

TEST(SilenceMeter, ReadsOnlyThePcmFormats) {
    for (const char* name : {"u8", "s8", "ulaw", "alaw", "s16"})
        EXPECT_TRUE(SilenceMeter(*find_voice_format(name)).measures()) << name;
    for (const char* name : {"rockwell", "ima"}) {
        SilenceMeter meter(*find_voice_format(name));
        EXPECT_FALSE(meter.measures()) << name;
        EXPECT_EQ(silent_after(&meter, std::vector<uint8_t>(size_t(2 * kSilentSamples), 0)), -1);
    }
}

// The G.711 expansions, at their fixed points: zero, full scale either way;
// and a tone of 2,000 Hz, a sample in four at each of its phases, is sound.
TEST(SilenceMeter, AToneIsSoundWhateverItsPhase) {
    for (int phase = 0; phase < 4; ++phase) {
        SilenceMeter meter(*find_voice_format("u8"));
        std::vector<uint8_t> data;
        for (long i = 0; i < kSilentSamples; ++i)
            data.push_back(uint8_t(128 + std::lround(8 * std::sin(M_PI / 2 * double(i + phase)))));
        EXPECT_EQ(silent_after(&meter, data), -1) << "phase " << phase;
    }
}

TEST(SilenceMeter, TheG711CodingsAreExpandedAsTheStandardHasThem) {
    struct Point {
        const char* format;
        uint8_t code;
        bool loud;  // a window of it, alternating with its opposite, is sound
    } points[] = {
        {"ulaw", 0xFF, false}, {"ulaw", 0x80, true}, {"alaw", 0xD5, false}, {"alaw", 0xAA, true}};
    for (const Point& p : points) {
        SilenceMeter meter(*find_voice_format(p.format));
        std::vector<uint8_t> data;
        uint8_t opposite = uint8_t(p.code ^ 0x80);
        for (long i = 0; i < kSilentSamples; ++i) data.push_back(i % 3 ? p.code : opposite);
        EXPECT_EQ(silent_after(&meter, data), p.loud ? -1 : kSilentSamples)
            << p.format << " " << int(p.code);
    }
}

}  // namespace
