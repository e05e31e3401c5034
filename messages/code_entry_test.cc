// The remote code as a caller keys it: a table of key sequences, each key at
// its moment, against what the entry makes of them.
#include "messages/code_entry.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Outcome = CodeEntry::Outcome;

// Keys each at its moment from time 0, '.' a second between them.
void drive(CodeEntry& entry, const char* keys) {
    CodeEntry::Clock::time_point now{};
    for (const char* k = keys; *k; ++k) {
        if (*k == '.')
            now += std::chrono::seconds(1);
        else
            entry.key(*k, now);
        entry.tick(now);
    }
}

TEST(CodeEntry, TriesAreDecidedByTheirLengthOrAPause) {
    struct Case {
        const char* name;
        const char* keys;  // '.' is a pause of one second
        Outcome outcome;
        int wrong;
        bool trying;  // a try still under way at the end
    };
    const Case cases[] = {
        {"the code", "4711", Outcome::matched, 0, false},
        {"a wrong code as long as the code", "4712", Outcome::open, 1, false},
        {"a wrong code, then the code", "11114711", Outcome::matched, 1, false},
        {"three wrong codes", "111122223333", Outcome::refused, 3, false},
        {"keys after the refusal are no try", "1111222233334711", Outcome::refused, 3, false},
        {"a short try under way", "47", Outcome::open, 0, true},
        {"a pause of 3 s after a digit: wrong", "47...", Outcome::open, 1, false},
        {"a pause of 2 s is no pause", "47..11", Outcome::matched, 0, false},
        {"after a pause the code still counts", "4...4711", Outcome::matched, 1, false},
        {"no digits: no try", "*#AB", Outcome::open, 0, false},
        {"* and # inside a try leave it as it is", "47*#11", Outcome::matched, 0, false},
        {"keys after the code are no part of it", "47119", Outcome::matched, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CodeEntry entry("4711");
        drive(entry, c.keys);
        EXPECT_EQ(entry.outcome(), c.outcome);
        EXPECT_EQ(entry.wrong(), c.wrong);
        EXPECT_EQ(entry.trying(), c.trying);
    }
}

TEST(CodeEntry, ShowsOnlyHowManyKeys) {
    CodeEntry entry("12345678");
    CodeEntry::Clock::time_point now{};
    for (char k : std::string("123")) entry.key(k, now);
    EXPECT_EQ(entry.masked(), "***");
    EXPECT_FALSE(entry.starts_try('1')) << "a try is under way";
    entry.tick(now + kCodePause);
    EXPECT_TRUE(entry.take_wrong());
    EXPECT_FALSE(entry.take_wrong()) << "told once";
    EXPECT_EQ(entry.masked(), "***");
    EXPECT_TRUE(entry.starts_try('1'));
    EXPECT_TRUE(entry.starts_try('2')) << "any digit starts a try, not only the code's first";
    EXPECT_FALSE(entry.starts_try('#'));
}

// Only a wrong code of the code's length is a full one: a stray key or two
// cut short by the pause is not.
TEST(CodeEntry, CountsFullWrongCodesApart) {
    struct Case {
        const char* keys;  // '.' is a second
        int wrong, full;
    } cases[] = {
        {"1...", 1, 0}, {"47...", 1, 0},        {"1111", 1, 1},
        {"4712", 1, 1}, {"1...11112222", 3, 2}, {"4712...4711", 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        CodeEntry entry("4711");
        drive(entry, c.keys);
        EXPECT_EQ(entry.wrong(), c.wrong);
        EXPECT_EQ(entry.full_wrong(), c.full);
    }
}

}  // namespace
