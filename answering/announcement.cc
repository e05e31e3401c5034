/*
 * Turns message counts, arrival times and a caller's number into ordered lists of prompt names for
 * the caller of these functions to play. The functions keep no state between calls. Counts and
 * minutes share one routine that splits a number into tens and units, while the day is chosen by
 * comparing calendar-day numbers of two local times.
 */
#include "answering/announcement.h"

namespace {

// Indexed by tm_wday, which counts from Sunday as 0, so the order must stay.
const char* const kWeekdays[] = {"sunday",   "monday", "tuesday", "wednesday",
                                 "thursday", "friday", "saturday"};

std::string number_part(int n) { return "remote-number-" + std::to_string(n); }

// A whole number from 0 to kMaxSpokenCount as words: "seven", "forty",
// "forty" "two"; more as "more than" "ninety" "nine".
void say_number(size_t n, PromptParts* out) {
    if (n > kMaxSpokenCount) {
        out->push_back("remote-word-more-than");
        n = kMaxSpokenCount;
    }
    if (n < 20) {
        out->push_back(number_part(int(n)));
        return;
    }
    // 42 gives 40 and then 2; 40 gives 40 alone, as a remainder of 0 adds nothing.
    out->push_back(number_part(int(n / 10 * 10)));
    if (n % 10) out->push_back(number_part(int(n % 10)));
}

// The local calendar day of t (*tm its local time), as a count of days:
// only differences are used.
bool local_day(std::time_t t, std::tm* tm, long* day) {
    if (!localtime_r(&t, tm)) return false;
    // Only the date is copied, so timegm sees midnight and the division is exact. Dividing t
    // itself would count UTC days, not local ones.
    std::tm date{};
    date.tm_year = tm->tm_year;
    date.tm_mon = tm->tm_mon;
    date.tm_mday = tm->tm_mday;
    *day = long(timegm(&date) / 86400);
    return true;
}

}  // namespace

PromptParts count_parts(size_t messages, size_t fresh) {
    if (messages == 0) return {"remote-count-0"};
    PromptParts out{"remote-word-you-have"};
    say_number(messages, &out);
    out.push_back(messages == 1 ? "remote-word-message" : "remote-word-messages");
    say_number(fresh, &out);
    out.push_back("remote-word-new");
    return out;
}

PromptParts when_parts(std::time_t came, std::time_t now) {
    std::tm at{}, today{};
    long day = 0, this_day = 0;
    if (!local_day(came, &at, &day) || !local_day(now, &today, &this_day)) return {};
    PromptParts out;
    if (day == this_day)
        out.push_back("remote-day-today");
    else if (day == this_day - 1)
        out.push_back("remote-day-yesterday");
    else
        out.push_back(std::string("remote-day-") + kWeekdays[at.tm_wday % 7]);
    // Hours 0 and 12 both leave 0 and are said as twelve; 21 leaves 9.
    int hour = at.tm_hour % 12;
    out.push_back(number_part(hour == 0 ? 12 : hour));
    if (at.tm_min == 0) {
        out.push_back("remote-time-oclock");
    } else {
        if (at.tm_min < 10) out.push_back("remote-time-oh");
        say_number(size_t(at.tm_min), &out);
    }
    out.push_back(at.tm_hour < 12 ? "remote-time-am" : "remote-time-pm");
    return out;
}

PromptParts caller_parts(const std::string& number) {
    PromptParts out;
    for (char c : number) {
        if (c < '0' || c > '9') continue;
        if (out.empty()) out.push_back("remote-word-from");
        // out also holds "from", so its size passes the limit once 20 digits are in.
        if (out.size() > kMaxSpokenDigits) break;
        out.push_back(number_part(c - '0'));
    }
    return out;
}
