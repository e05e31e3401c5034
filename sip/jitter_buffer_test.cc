// The jitter buffer alone: what the caller sent against what it writes.
#include "sip/jitter_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using sip_line::JitterBuffer;

class Collect : public sip_line::FrameSink {
public:
    void write(const uint8_t* data, size_t n) override {
        text.append(reinterpret_cast<const char*>(data), n);
    }
    std::string text;
};

struct In {
    uint16_t seq;
    uint32_t timestamp;
    uint32_t ssrc;
    size_t len;
};

// The payload of a packet: its sequence number's low byte, len times.
std::string payload(const In& p) { return std::string(p.len, char('a' + p.seq % 26)); }

struct Case {
    const char* name;
    std::vector<In> packets;
    std::string expected;  // "a".."z" for a packet's bytes by seq, '.' for a silence byte
    uint64_t lost, reordered, duplicates, late, odd;
};

std::string expand(const std::string& pattern) {
    std::string out;
    for (char c : pattern) out += c == '.' ? char(0xFF) : c;
    return out;
}

class JitterCases : public ::testing::TestWithParam<Case> {};

TEST_P(JitterCases, WritesTheVoiceInOrderWithSilenceForWhatWasLost) {
    const Case& c = GetParam();
    JitterBuffer jb(0xFF);
    Collect sink;
    for (const In& p : c.packets) {
        std::string data = payload(p);
        jb.put(p.seq, p.timestamp, p.ssrc, reinterpret_cast<const uint8_t*>(data.data()),
               data.size(), sink);
    }
    jb.drain(sink);
    EXPECT_EQ(sink.text, expand(c.expected));
    EXPECT_EQ(jb.stats().lost, c.lost);
    EXPECT_EQ(jb.stats().reordered, c.reordered);
    EXPECT_EQ(jb.stats().duplicates, c.duplicates);
    EXPECT_EQ(jb.stats().late, c.late);
    EXPECT_EQ(jb.stats().dropped_odd, c.odd);
}

// Packets of 2 bytes, so that a packet's timestamp step is 2.
INSTANTIATE_TEST_SUITE_P(
    Jitter, JitterCases,
    ::testing::Values(
        Case{"in_order", {{0, 0, 1, 2}, {1, 2, 1, 2}, {2, 4, 1, 2}}, "aabbcc", 0, 0, 0, 0, 0},
        Case{"swapped",
             {{0, 0, 1, 2}, {2, 4, 1, 2}, {1, 2, 1, 2}, {3, 6, 1, 2}},
             "aabbccdd",
             0,
             1,
             0,
             0,
             0},
        Case{"lost_is_silence",
             {{0, 0, 1, 2}, {2, 4, 1, 2}, {3, 6, 1, 2}},
             "aa..ccdd",
             1,
             0,
             0,
             0,
             0},
        Case{"twice",
             {{0, 0, 1, 2}, {1, 2, 1, 2}, {1, 2, 1, 2}, {2, 4, 1, 2}},
             "aabbcc",
             0,
             0,
             1,
             0,
             0},
        // Five packets later than its place: still in time.
        Case{"late_within_the_hold",
             {{0, 0, 1, 2}, {2, 4, 1, 2}, {3, 6, 1, 2}, {4, 8, 1, 2}, {5, 10, 1, 2}, {1, 2, 1, 2}},
             "aabbccddeeff",
             0,
             1,
             0,
             0,
             0},
        // Its place was written (filled) already: dropped.
        Case{"too_late",
             {{0, 0, 1, 2},
              {2, 4, 1, 2},
              {3, 6, 1, 2},
              {4, 8, 1, 2},
              {5, 10, 1, 2},
              {6, 12, 1, 2},
              {7, 14, 1, 2},
              {1, 2, 1, 2}},
             "aa..ccddeeffgghh",
             1,
             0,
             0,
             1,
             0},
        Case{"wraps",
             {{65534, 100, 1, 2}, {0, 104, 1, 2}, {65535, 102, 1, 2}},
             "ooppaa",
             0,
             1,
             0,
             0,
             0},
        // A new sender: what was held goes first, then the new count.
        Case{"new_ssrc",
             {{0, 0, 1, 2}, {1, 2, 1, 2}, {7, 900, 2, 2}, {8, 902, 2, 2}},
             "aabbhhii",
             0,
             0,
             0,
             0,
             0},
        Case{"odd_sizes",
             {{0, 0, 1, 2}, {1, 2, 1, 0}, {2, 4, 1, 481}, {3, 6, 1, 2}},
             "aa....dd",
             2,
             0,
             0,
             0,
             2},
        // A pause in a sender that sends nothing in silence keeps its time.
        Case{"pause", {{0, 0, 1, 2}, {1, 10, 1, 2}}, "aa........bb", 0, 0, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Jitter, AGapIsFilledWithAtMostTheLongestFill) {
    JitterBuffer jb(0xD5);
    Collect sink;
    uint8_t byte = 'x';
    jb.put(0, 0, 1, &byte, 1, sink);
    jb.put(1, 8000 * 60, 1, &byte, 1, sink);  // a minute later, by its timestamp
    jb.drain(sink);
    EXPECT_EQ(sink.text.size(), 2 + 8 * sip_line::kMaxFillMillis);
    EXPECT_EQ(sink.text[1], char(0xD5));
}

}  // namespace
