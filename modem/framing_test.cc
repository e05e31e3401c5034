// Doubling, undoubling (data, events, a pair cut at the end, pieces split
// anywhere) and the guard that keeps any file from ending a transmission.
#include "modem/framing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

using framing::DLE;
using framing::ETX;
using framing::Undoubler;

const std::string D(1, char(DLE));
const std::string DD = D + D;

std::string doubled(const std::string& data) {
    std::string out(2 * data.size(), '\0');
    out.resize(framing::double_dle(data.data(), data.size(), out.data()));
    return out;
}

// Undoubles `line` in pieces of `piece` bytes; events show in the data as
// "<code>" so that their place among the data bytes is checked too.
std::string undoubled(const std::string& line, size_t piece, bool* cut) {
    Undoubler u;
    std::string out;
    std::vector<char> buf(piece);
    for (size_t at = 0; at < line.size(); at += piece) {
        size_t n = std::min(piece, line.size() - at);
        for (size_t i = 0; i < n;) {
            Undoubler::Result r = u.feed(line.data() + at + i, n - i, buf.data());
            EXPECT_LE(r.written, r.used);
            out.append(buf.data(), r.written);
            if (r.event != Undoubler::kNoEvent) out += "<" + std::to_string(r.event) + ">";
            i += r.used;
        }
    }
    *cut = u.finish();
    if (*cut) out += D;
    return out;
}

std::string guarded(const std::string& file) {
    framing::LineGuard g;
    std::string out;
    uint8_t b[4];
    for (char c : file) out.append(reinterpret_cast<char*>(b), g.put(uint8_t(c), b));
    out.append(reinterpret_cast<char*>(b), g.finish(b));
    return out;
}

// The data bytes of a message file, by the lone-DLE rule.
std::string read_message(const std::string& file, uint64_t* lone = nullptr, bool* cut = nullptr) {
    framing::MessageReader r;
    std::string out;
    uint8_t b[2];
    for (char c : file) out.append(reinterpret_cast<char*>(b), r.put(uint8_t(c), b));
    out.append(reinterpret_cast<char*>(b), r.finish(b));
    if (lone) *lone = r.lone_dles();
    if (cut) *cut = r.ended_mid_pair();
    return out;
}

std::string random_data(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(0, 255), coin(0, 3);
    std::string s(n, '\0');
    for (auto& c : s) c = coin(rng) == 0 ? char(DLE) : char(byte(rng));
    return s;
}

TEST(Framing, DoublingAndUndoublingInAnyPieces) {
    struct Case {
        const char* name;
        std::string line;
        std::string data;  // events as "<code>"
        bool cut;
    };
    const Case cases[] = {
        {"empty", "", "", false},
        {"no DLE", "ab\x03\r", "ab\x03\r", false},
        {"a doubled DLE", "a" + DD + "b", "a" + D + "b", false},
        {"two doubled DLEs in a row", DD + DD, DD, false},
        {"an event between data", "a" + D + "5" + "b", "a<53>b", false},
        {"end of transmission", D + "\x03", "<3>", false},
        {"an event after a doubled DLE", DD + D + "#", D + "<35>", false},
        {"an event code of 0x80 or above", D + "\xfe", "<254>", false},
        {"cut between the bytes of a pair", "ab" + D, "ab" + D, true},
        {"a pair, then cut in the next", DD + D, DD, true},
    };
    for (const auto& c : cases) {
        for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(64)}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            bool cut = false;
            EXPECT_EQ(undoubled(c.line, piece, &cut), c.data);
            EXPECT_EQ(cut, c.cut);
        }
    }
    // Data survive the round trip, in pieces that split pairs anywhere.
    std::string data = random_data(5000, 7);
    std::string line = doubled(data);
    EXPECT_EQ(line.size(), data.size() + size_t(std::count(data.begin(), data.end(), char(DLE))));
    for (size_t piece : {size_t(1), size_t(7), size_t(4096)}) {
        bool cut = true;
        EXPECT_EQ(undoubled(line, piece, &cut), data) << "pieces of " << piece;
        EXPECT_FALSE(cut);
    }
}

TEST(Framing, UndoublerByteByByteShowsTheEscapeAsPending) {
    Undoubler u;
    EXPECT_EQ(u.put('a').kind, Undoubler::Kind::data);
    EXPECT_EQ(u.put(DLE).kind, Undoubler::Kind::none);
    EXPECT_TRUE(u.pending());
    Undoubler::Unit e = u.put('5');
    EXPECT_EQ(e.kind, Undoubler::Kind::event);
    EXPECT_EQ(e.byte, '5');
    EXPECT_FALSE(u.pending());
    EXPECT_FALSE(u.finish());
}

TEST(Framing, AMessageFileIsReadByTheLoneDleRule) {
    struct Case {
        const char* name;
        std::string file;
        std::string data;
        uint64_t lone;
        bool cut;
    };
    const Case cases[] = {
        {"empty", "", "", 0, false},
        {"a valid file", "a" + DD + "b" + DD + DD, "a" + D + "b" + DD, 0, false},
        {"a lone DLE inside", "\xab" + D + "\x58\xcd", "\xab" + D + "\x58\xcd", 1, false},
        {"a lone DLE before end of transmission", D + "\x03", D + "\x03", 1, false},
        {"cut inside a pair", "ab" + D, "ab" + D, 1, true},
        {"three DLEs, then data", DD + D + "x", DD + "x", 1, false},
        {"two lone DLEs", D + "5" + D + "#", D + "5" + D + "#", 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t lone = 0;
        bool cut = false;
        EXPECT_EQ(read_message(c.file, &lone, &cut), c.data);
        EXPECT_EQ(lone, c.lone);
        EXPECT_EQ(cut, c.cut);
        // What the player sends is the line form of what is read, and its
        // data length is the file's length less its DLE DLE pairs.
        EXPECT_EQ(guarded(c.file), doubled(c.data));
    }
}

TEST(Framing, GuardPassesLineFormUnchanged) {
    for (const std::string& line :
         {std::string(), doubled(random_data(5000, 11)), doubled(std::string(100, char(DLE)))})
        EXPECT_EQ(guarded(line), line);
    // A file cut in a pair gains the missing half, and nothing else.
    EXPECT_EQ(guarded("ab" + DD + D), "ab" + DD + DD);
}

TEST(Framing, GuardedBytesNeverHoldAnEvent) {
    struct Case {
        const char* name;
        std::string file;
        std::string sent;
    };
    const Case cases[] = {
        {"end of transmission, then a command", "a" + D + "\x03" + "ATDT5551234\r",
         "a" + DD + "\x03" + "ATDT5551234\r"},
        {"a lone DLE after a pair", DD + D + "5", DD + DD + "5"},
        {"three DLEs at the end", DD + D, DD + DD},
        {"a lone DLE before a pair", D + "x" + DD, DD + "x" + DD},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(guarded(c.file), c.sent);
    }
    // Every file of up to 8 bytes over DLE, ETX and a letter: what is sent
    // undoubles to data only, the data the file is read as, ends outside a
    // pair, and holds each byte of the file in order.
    const char alphabet[] = {char(DLE), char(ETX), 'A'};
    for (int len = 0; len <= 8; ++len) {
        int total = 1;
        for (int i = 0; i < len; ++i) total *= 3;
        for (int k = 0; k < total; ++k) {
            std::string file;
            for (int i = 0, v = k; i < len; ++i, v /= 3) file += alphabet[v % 3];
            std::string sent = guarded(file);
            bool cut = true;
            std::string data = undoubled(sent, 1, &cut);
            ASSERT_EQ(data.find('<'), std::string::npos) << testing::PrintToString(file);
            ASSERT_FALSE(cut) << testing::PrintToString(file);
            ASSERT_EQ(data, read_message(file)) << testing::PrintToString(file);
            size_t at = 0;
            for (char c : file) {
                at = sent.find(c, at);
                ASSERT_NE(at, std::string::npos) << testing::PrintToString(file);
                ++at;
            }
        }
    }
}

}  // namespace
