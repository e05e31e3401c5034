// The converter in every voice format of modem/voice_format.h: a spoken
// message there and back, the message's size against the table's bytes a
// second, known bytes decoded as the references give them, and the command
// line's --format and formats.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "convert_fixture.h"
#include "modem/voice_format.h"
#include "msgframe.h"

namespace {

using namespace convert_test;

// Which tools a format's conversion needs, for a skip that names them.
std::vector<const char*> tools_for(const VoiceFormat& f) {
    if (f.name == std::string("rockwell"))
        return {"sox", "lintopvf", "pvftormd", "rmdtopvf", "pvftolin"};
    return {"sox"};
}

std::string missing(const std::vector<const char*>& tools) {
    std::string m;
    for (const char* t : tools)
        if (answer_convert::find_program(t).empty()) m += std::string(m.empty() ? "" : ", ") + t;
    return m;
}

double rms(const std::vector<std::int16_t>& s) {
    double sum = 0;
    for (const std::int16_t v : s) sum += double(v) * v;
    return s.empty() ? 0 : std::sqrt(sum / double(s.size()));
}

// Correlation of two signals at the same rate over their common length.
double correlation(const std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        ab += double(a[i]) * b[i];
        aa += double(a[i]) * a[i];
        bb += double(b[i]) * b[i];
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

class EveryFormat : public AnswerConvertTest, public ::testing::WithParamInterface<size_t> {
protected:
    const VoiceFormat& format() const { return kVoiceFormats[GetParam()]; }
};

// Speech from espeak-ng to a message and back to WAV: the WAV is at the
// format's rate, as long as the speech (to 1 %), and still the same speech
// (its level, and its shape sample by sample against the speech resampled by
// sox alone). The message holds the table's bytes a second. Catches a wrong
// rate, a wrong sox format, lost or doubled DLEs and a WAV header that lies.
TEST_P(EveryFormat, SpokenMessageComesBackAsLongAndTheSame) {
    const VoiceFormat& f = format();
    std::vector<const char*> tools = tools_for(f);
    tools.push_back("espeak-ng");
    if (const std::string m = missing(tools); !m.empty())
        GTEST_SKIP() << "needs " << m << " (Debian packages sox, espeak-ng, mgetty-pvftools)";
    const std::string spoken = dir_ / "spoken.wav", speech = dir_ / "speech.wav",
                      reference = dir_ / "reference.wav", msg = dir_ / "speech.msg",
                      back = dir_ / "back.wav";
    const testutil::Ran said = testutil::run(
        "espeak-ng", {"-w", spoken, "Hello, this is a message for the answering machine."});
    ASSERT_TRUE(said.result.ok()) << said.output;
    // Near full scale, as an owner's recording would be; sox alone gives the reference.
    sox({spoken, "-b", "16", speech, "norm", "-3"});
    sox({speech, "-r", std::to_string(f.sample_rate), reference});
    ASSERT_FALSE(HasFatalFailure());
    Wav in, ref;
    ASSERT_TRUE(parse_wav(testutil::read_file(speech), in));
    ASSERT_TRUE(parse_wav(testutil::read_file(reference), ref));
    const double seconds = double(in.samples.size()) / in.rate;
    ASSERT_GT(seconds, 1.0) << "espeak-ng gave less than a second of speech";

    const testutil::Ran to_msg = convert({"to-msg", "--format", f.name, speech, msg});
    ASSERT_TRUE(to_msg.result.ok()) << to_msg.output;
    const testutil::Samples s = testutil::from_message(testutil::read_file(msg));
    EXPECT_NEAR(double(s.bytes.size()) / f.bytes_per_second, seconds, seconds * 0.01)
        << "the message's size does not fit the table's " << f.bytes_per_second << " bytes/s";

    const testutil::Ran to_wav = convert({"to-wav", "--format", f.name, msg, back});
    ASSERT_TRUE(to_wav.result.ok()) << to_wav.output;
    EXPECT_EQ(to_wav.output, "") << "a clean conversion says nothing";
    Wav out;
    ASSERT_TRUE(parse_wav(testutil::read_file(back), out));
    EXPECT_EQ(out.format, 1);
    EXPECT_EQ(out.channels, 1);
    EXPECT_EQ(out.bits, 16);
    EXPECT_EQ(out.rate, f.sample_rate);
    EXPECT_NEAR(double(out.samples.size()) / out.rate, seconds, seconds * 0.01) << "length changed";
    EXPECT_NEAR(rms(out.samples), rms(ref.samples), 0.2 * rms(ref.samples)) << "level changed";
    EXPECT_GT(correlation(out.samples, ref.samples), 0.8) << "not the same speech any more";
}

INSTANTIATE_TEST_SUITE_P(Formats, EveryFormat, ::testing::Range<size_t>(0, kVoiceFormatCount),
                         [](const ::testing::TestParamInfo<size_t>& p) {
                             return std::string(kVoiceFormats[p.param].name);
                         });

// Bytes as a modem would send them, decoded: the G.711 and linear values are
// the references' own (G.711's tables; offset binary for u8, two's
// complement for s8, little-endian s16). ima pins sox's raw nibble order:
// the first sample of a byte from its high nibble. Round trips through sox
// cannot catch a swapped byte or nibble order; these can.
TEST_F(AnswerConvertTest, KnownBytesDecodeAsTheReferencesSay) {
    if (const std::string m = missing({"sox"}); !m.empty())
        GTEST_SKIP() << "needs sox (Debian package sox)";
    struct Case {
        const char* format;
        Bytes message;  // as in the file, DLE-doubled
        std::vector<int> samples;
    };
    const Case cases[] = {
        {"ulaw", {0xff, 0x80, 0x00, 0x7f}, {0, 32124, -32124, 0}},
        {"alaw", {0xd5, 0x55, 0xaa, 0x2a}, {8, -8, 32256, -32256}},
        {"u8", {0x80, 0xff, 0x00, 0x10, 0x10}, {0, 32512, -32768, (0x10 - 0x80) * 256}},
        {"s8", {0x00, 0x7f, 0x80, 0x10, 0x10}, {0, 32512, -32768, 0x10 * 256}},
        {"s16",
         {0x00, 0x40, 0x34, 0x12, 0xff, 0xff, 0x10, 0x10, 0x10, 0x10},
         {16384, 4660, -1, 0x1010}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        const std::string in = dir_ / "known.msg", out = dir_ / "known.wav";
        testutil::write_file(in, c.message);
        const testutil::Ran r = convert({"to-wav", "--format", c.format, in, out});
        ASSERT_TRUE(r.result.ok()) << r.output;
        Wav w;
        ASSERT_TRUE(parse_wav(testutil::read_file(out), w));
        EXPECT_EQ(std::vector<int>(w.samples.begin(), w.samples.end()), c.samples);
    }

    // IMA ADPCM from rest: code 7 is the biggest step up, code 0 almost none.
    for (const std::uint8_t byte : {0x70, 0x07}) {
        SCOPED_TRACE(byte);
        const std::string in = dir_ / "ima.msg", out = dir_ / "ima.wav";
        testutil::write_file(in, {byte, 0x00});
        const testutil::Ran r = convert({"to-wav", "--format", "ima", in, out});
        ASSERT_TRUE(r.result.ok()) << r.output;
        Wav w;
        ASSERT_TRUE(parse_wav(testutil::read_file(out), w));
        ASSERT_EQ(w.samples.size(), 4u);
        const int step_at = byte == 0x70 ? 0 : 1;  // which sample took the code 7
        EXPECT_GT(w.samples[step_at], 8);
        if (step_at == 1) {
            EXPECT_LT(std::abs(w.samples[0]), 4);
        }
    }
}

// --format names a format of the table, before or after the files; a wrong
// one is a usage error that names it; formats lists every one.
TEST_F(AnswerConvertTest, FormatOptionAndFormatsList) {
    const testutil::Ran list = convert({"formats"});
    ASSERT_TRUE(list.result.ok());
    EXPECT_EQ(std::count(list.output.begin(), list.output.end(), '\n'), long(kVoiceFormatCount));
    for (size_t i = 0; i < kVoiceFormatCount; ++i) {
        const VoiceFormat& f = kVoiceFormats[i];
        const std::string name = f.name + std::string(" ");
        EXPECT_NE(list.output.find(name), std::string::npos) << f.name;
        EXPECT_NE(list.output.find(std::to_string(f.bytes_per_second) + " bytes/s"),
                  std::string::npos);
    }

    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"to-msg", "--format", "mp3", "a", "b"},
          {"to-wav", "a", "b", "--format=ULAW"},
          {"to-wav", "a", "b", "--format"},
          {"formats", "x"}}) {
        const testutil::Ran r = convert(bad);
        EXPECT_EQ(r.result.kind, answer_convert::RunResult::kExited);
        EXPECT_EQ(r.result.code, 2) << r.output;
        EXPECT_NE(r.output.find("usage"), std::string::npos);
        if (bad.size() > 3 && bad[3] == "--format=ULAW") {
            EXPECT_NE(r.output.find("unknown format 'ULAW'"), std::string::npos) << r.output;
        }
    }
    EXPECT_FALSE(fs::exists("a")) << "a usage error touched a file";

    // The option after the files, and in its = form, both reach the conversion.
    if (!missing({"sox"}).empty()) return;
    const std::string in = dir_ / "x.msg", out = dir_ / "x.wav";
    testutil::write_file(in, {0xff, 0xff});
    for (const std::vector<std::string>& good :
         {std::vector<std::string>{"to-wav", in, out, "--format", "ulaw"},
          {"to-wav", "--format=ulaw", in, out}}) {
        const testutil::Ran r = convert(good);
        ASSERT_TRUE(r.result.ok()) << r.output;
        Wav w;
        ASSERT_TRUE(parse_wav(testutil::read_file(out), w));
        EXPECT_EQ(w.rate, 8000u);
        EXPECT_EQ(w.samples.size(), 2u);
    }
}

}  // namespace
