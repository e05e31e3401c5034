// Framing of message files: DLE doubling both ways, the reading of files cut
// or holding lone DLEs, chunked undoubling, and the RMD header.
#include "msgframe.h"

#include <gtest/gtest.h>

#include <random>

#include "testutil.h"

namespace {

using testutil::Bytes;
constexpr std::uint8_t D = framing::DLE;

TEST(MsgFrame, SampleBytesSurviveDoublingAndUndoubling) {
    struct Case {
        const char* name;
        Bytes samples;
        Bytes message;
    };
    const Case cases[] = {
        {"empty", {}, {}},
        {"one 0x10 sample byte", {D}, {D, D}},
        {"two 0x10 in a row", {D, D}, {D, D, D, D}},
        {"0x10 between others", {0x00, D, 0xff}, {0x00, D, D, 0xff}},
        {"0x10 first and last", {D, 0x87, 0x01, D}, {D, D, 0x87, 0x01, D, D}},
        {"no DLE at all", {0x78, 0x87, 0x03, 0x11}, {0x78, 0x87, 0x03, 0x11}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(testutil::to_message(c.samples), c.message);
        const testutil::Samples s = testutil::from_message(c.message);
        EXPECT_EQ(s.bytes, c.samples);
        EXPECT_EQ(s.lone_dles, 0u);
        EXPECT_FALSE(s.ended_mid_pair);
    }
}

// Files our recorder can leave (cut anywhere) and files it cannot (a DLE
// followed by something else), read by the lone-DLE rule: as answer plays
// them.
TEST(MsgFrame, OddMessageFilesReadAsAnswerPlaysThem) {
    struct Case {
        const char* name;
        Bytes message;
        Bytes samples;
        std::uint64_t lone_dles;
        bool ended_mid_pair;
    };
    const Case cases[] = {
        {"empty file", {}, {}, 0, false},
        {"only a lone DLE", {D}, {D}, 0, true},
        {"cut between the bytes of a pair", {0x87, 0x78, D}, {0x87, 0x78, D}, 0, true},
        {"whole pair, then cut in the next", {D, D, D}, {D, D}, 0, true},
        {"a lone DLE inside", {0xab, D, 0x58, 0xcd}, {0xab, D, 0x58, 0xcd}, 1, false},
        {"end of data inside", {0x87, D, 0x03, 0x78}, {0x87, D, 0x03, 0x78}, 1, false},
        {"a lone DLE before a data 0x10", {D, '5', D, D}, {D, '5', D}, 1, false},
        {"odd run of DLEs before data", {D, D, D, 0x01}, {D, D, 0x01}, 1, false},
        {"two back to back, then cut", {D, 0x03, D, '#', D}, {D, 0x03, D, '#', D}, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const testutil::Samples s = testutil::from_message(c.message);
        EXPECT_EQ(s.bytes, c.samples);
        EXPECT_EQ(s.lone_dles, c.lone_dles);
        EXPECT_EQ(s.ended_mid_pair, c.ended_mid_pair);
    }
}

// answer-convert undoubles in fixed-size chunks, so a pair (or a lone DLE) split across
// a chunk boundary must read the same as in one piece. Output buffers are sized
// exactly to the documented bound so an overrun shows under the sanitizers.
TEST(MsgFrame, ChunkedUndoublingMatchesWholeFile) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> byte(0, 255), coin(0, 3);
    Bytes samples(10000);
    for (auto& b : samples) b = coin(rng) == 0 ? D : static_cast<std::uint8_t>(byte(rng));

    Bytes cut = testutil::to_message(samples);
    cut.push_back(D);  // recorder stopped inside a pair
    Bytes with_codes = testutil::to_message(samples);
    for (std::size_t i = 100; i < with_codes.size(); i += 997) {
        // Insert a code only where no pair is open (after an even run of DLEs).
        std::size_t run = 0;
        while (run < i && with_codes[i - 1 - run] == D) ++run;
        if (run % 2 == 0) with_codes.insert(with_codes.begin() + static_cast<long>(i), {D, 0x03});
    }

    for (const Bytes* message : {&cut, &with_codes}) {
        const testutil::Samples whole = testutil::from_message(*message);
        ASSERT_TRUE(whole.ended_mid_pair || whole.lone_dles > 0) << "input lost its oddity";
        for (std::size_t chunk : {1, 2, 3, 5, 64, 4095, 65536}) {
            SCOPED_TRACE("chunk " + std::to_string(chunk));
            msgframe::SampleReader u;
            Bytes got;
            for (std::size_t pos = 0; pos < message->size(); pos += chunk) {
                const std::size_t n = std::min(chunk, message->size() - pos);
                Bytes out(n + 1);
                out.resize(u.feed(message->data() + pos, n, out.data()));
                got.insert(got.end(), out.begin(), out.end());
            }
            Bytes tail(1);
            tail.resize(u.finish(tail.data()));
            got.insert(got.end(), tail.begin(), tail.end());
            EXPECT_EQ(got, whole.bytes);
            EXPECT_EQ(u.lone_dles(), whole.lone_dles);
            EXPECT_EQ(u.ended_mid_pair(), whole.ended_mid_pair);
        }
    }
    EXPECT_EQ(testutil::from_message(cut).bytes.size(), samples.size() + 1);
}

// The header we write reads back as the one format a message holds; a header
// of anything else (or too short, or not RMD) is refused.
TEST(MsgFrame, RmdHeaderOfAnotherFormatIsRefused) {
    const msgframe::RmdHeader good = msgframe::rockwell_adpcm4_header();
    msgframe::RmdInfo info;
    ASSERT_TRUE(msgframe::parse_rmd_header(good.data(), good.size(), info));
    EXPECT_TRUE(msgframe::is_message_format(info));
    struct Case {
        const char* name;
        std::size_t offset;  // byte to change; SIZE_MAX: truncate instead
        std::uint8_t value;
        bool parses;  // an RMD header at all
    };
    const Case cases[] = {
        {"no RMD1 magic", 3, '2', false},     {"another modem type", 4, 'Z', true},
        {"another compression", 21, 2, true}, {"another sample rate", 23, 0x40, true},
        {"another sample size", 24, 8, true}, {"shorter than a header", SIZE_MAX, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes rmd(good.begin(), good.end());
        if (c.offset == SIZE_MAX)
            rmd.resize(msgframe::kRmdHeaderSize - 1);
        else
            rmd[c.offset] = c.value;
        msgframe::RmdInfo other;
        EXPECT_EQ(msgframe::parse_rmd_header(rmd.data(), rmd.size(), other), c.parses);
        if (c.parses) {
            EXPECT_FALSE(msgframe::is_message_format(other));
        }
    }
}

// Our header must be byte for byte what pvftormd writes, or rmdtopvf may
// refuse our files (or decode them as something else).
TEST(MsgFrame, HeaderIsWhatPvftormdWrites) {
    if (!testutil::have_all({"lintopvf", "pvftormd"}))
        GTEST_SKIP() << "lintopvf/pvftormd not installed (Debian package mgetty-pvftools)";
    testutil::TempDir dir;
    testutil::write_file(dir / "in.raw", Bytes(200, 0));  // 100 silent 16-bit samples
    auto r =
        testutil::run("lintopvf", {"-W", "-S", "-I", "-s", "7200", dir / "in.raw", dir / "in.pvf"});
    ASSERT_TRUE(r.result.ok()) << r.output;
    r = testutil::run("pvftormd", {"Rockwell", "4", dir / "in.pvf", dir / "out.rmd"});
    ASSERT_TRUE(r.result.ok()) << r.output;

    const Bytes real = testutil::read_file(dir / "out.rmd");
    ASSERT_GE(real.size(), msgframe::kRmdHeaderSize);
    const msgframe::RmdHeader ours = msgframe::rockwell_adpcm4_header();
    EXPECT_EQ(Bytes(real.begin(), real.begin() + msgframe::kRmdHeaderSize),
              Bytes(ours.begin(), ours.end()));

    msgframe::RmdInfo info;
    ASSERT_TRUE(msgframe::parse_rmd_header(real.data(), real.size(), info));
    EXPECT_EQ(info.modem_type, "Rockwell");
    EXPECT_EQ(info.compression, 4);
    EXPECT_EQ(info.sample_rate, 7200);
    EXPECT_EQ(info.bits_per_sample, 4);
    EXPECT_EQ(real.size() - msgframe::kRmdHeaderSize, 50u) << "two samples per byte";
}

}  // namespace
