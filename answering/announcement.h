// What messages by phone say of the messages, put together from the
// prompts' parts (prompts/README.md lists them, tools/make-prompts makes
// them): the count, "You have twelve messages, three new", and before each
// message when it came and who called, "Yesterday, nine oh five p.m., from
// five five five one two three four". Each function gives the names of the
// prompts to play, in order.
//
// Times are told in the machine's local time (localtime_r: TZ). The day is
// told against `now`: "today", "yesterday", else the weekday (so also for a
// message a week old or more, or one from after `now`, when the clock was
// set back). The hour is on the 12-hour clock with "a.m." or "p.m.", the
// minutes as "o'clock", "oh five" or "forty-two". Counts up to 99 are said
// as they are, bigger ones as "more than ninety-nine". The caller's number
// is said digit by digit, what is not a digit (spaces, '+', '-') left out,
// at most kMaxSpokenDigits of them; a number without a digit ("private",
// "unknown", none) is not said at all.
//
// Failure contract: pure functions of their arguments; a time localtime_r
// cannot take gives no parts.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

constexpr size_t kMaxSpokenDigits = 20;
constexpr size_t kMaxSpokenCount = 99;

using PromptParts = std::vector<std::string>;

// "You have N messages, M new"; no messages at all: "You have no messages."
// (the prompt remote-count-0), as without the announcements.
PromptParts count_parts(size_t messages, size_t fresh);

// The day and the time of `came`, told against `now`.
PromptParts when_parts(std::time_t came, std::time_t now);

// "from" and the caller's number digit by digit; nothing without a digit.
PromptParts caller_parts(const std::string& number);
