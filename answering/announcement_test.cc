// What is said of the messages by phone: the count, the day and time a
// message came (in the machine's time zone, across midnight and a change to
// summer time), and the caller's number.
#include "answering/announcement.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

std::string joined(const PromptParts& parts) {
    std::string out;
    for (const std::string& p : parts) {
        const std::string prefixes[] = {"remote-number-", "remote-day-", "remote-time-",
                                        "remote-word-"};
        std::string word = p;
        for (const std::string& prefix : prefixes)
            if (word.rfind(prefix, 0) == 0) word = word.substr(prefix.size());
        out += (out.empty() ? "" : " ") + word;
    }
    return out;
}

// The machine's time zone for one test, put back after it.
class Zone {
public:
    explicit Zone(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~Zone() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string old_;
    bool had_ = false;
};

// A local time in the zone in force.
std::time_t local(int year, int month, int day, int hour, int minute) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

TEST(Announcement, TheCount) {
    EXPECT_EQ(joined(count_parts(0, 0)), "remote-count-0");  // "You have no messages."
    EXPECT_EQ(joined(count_parts(1, 1)), "you-have 1 message 1 new");
    EXPECT_EQ(joined(count_parts(3, 0)), "you-have 3 messages 0 new");
    EXPECT_EQ(joined(count_parts(19, 10)), "you-have 19 messages 10 new");
    EXPECT_EQ(joined(count_parts(21, 20)), "you-have 20 1 messages 20 new");
    EXPECT_EQ(joined(count_parts(99, 42)), "you-have 90 9 messages 40 2 new");
    EXPECT_EQ(joined(count_parts(1500, 100)),
              "you-have more-than 90 9 messages more-than 90 9 new");
}

TEST(Announcement, TheDayAndTheTime) {
    Zone zone("UTC");
    std::time_t now = local(2027, 1, 3, 15, 0);  // a Sunday afternoon
    struct Case {
        std::time_t came;
        const char* said;
    } cases[] = {
        {local(2027, 1, 3, 0, 0), "today 12 oclock am"},
        {local(2027, 1, 3, 12, 5), "today 12 oh 5 pm"},
        {local(2027, 1, 3, 14, 59), "today 2 50 9 pm"},
        {local(2027, 1, 2, 23, 50), "yesterday 11 50 pm"},
        {local(2027, 1, 2, 0, 1), "yesterday 12 oh 1 am"},
        {local(2027, 1, 1, 9, 30), "friday 9 30 am"},
        {local(2026, 12, 27, 10, 10), "sunday 10 10 am"},  // a week ago: the weekday
        {local(2027, 1, 4, 8, 15), "monday 8 15 am"},      // after now: the clock was set back
    };
    for (const Case& c : cases) EXPECT_EQ(joined(when_parts(c.came, now)), c.said);
}

TEST(Announcement, DaysAreTheZonesOwnAcrossSummerTime) {
    // Central European time: summer time from 2:00 on 2027-03-28.
    Zone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    std::time_t now = local(2027, 3, 28, 1, 30) + 3600;  // 3:30 summer time
    EXPECT_EQ(joined(when_parts(local(2027, 3, 28, 0, 30), now)), "today 12 30 am");
    EXPECT_EQ(joined(when_parts(local(2027, 3, 27, 23, 30), now)), "yesterday 11 30 pm");
    EXPECT_EQ(joined(when_parts(local(2027, 3, 28, 3, 10), now)), "today 3 10 am");
}

TEST(Announcement, TheCallersNumberDigitByDigit) {
    EXPECT_EQ(joined(caller_parts("555 1234")), "from 5 5 5 1 2 3 4");
    EXPECT_EQ(joined(caller_parts("+49 (30) 1234-0")), "from 4 9 3 0 1 2 3 4 0");
    EXPECT_EQ(joined(caller_parts("private")), "");
    EXPECT_EQ(joined(caller_parts("unknown")), "");
    EXPECT_EQ(joined(caller_parts("")), "");
    PromptParts long_one = caller_parts(std::string(30, '7'));
    EXPECT_EQ(long_one.size(), 1 + kMaxSpokenDigits);
}

}  // namespace
