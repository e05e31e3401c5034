/*
 * Plays a prompt and decides from the codes heard whether the caller pressed a key. Playback and
 * the timed wait share one KeyQueue, which keyed() drains after each, so a key pressed during the
 * prompt passes without further waiting. A timeout and a departed caller both return no_key; only
 * the console line tells them apart.
 */
#include "answering/challenge.h"

#include "messages/greeting_file.h"
#include "messages/messages.h"
#include "modem/events.h"

#include <chrono>
#include <iostream>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kChallengePrompt = "challenge";

// True once a key is among the codes heard; *gone names the event of a
// caller who went, when that came first.
bool keyed(KeyQueue* codes, const PhoneLine& line, const char** gone) {
    // The order heard decides: a key before a busy tone passes, a busy tone before a key does not.
    // Other codes are dropped.
    while (!codes->empty()) {
        char code = codes->pop();
        if (caller_key(code)) return true;
        if ((*gone = line.caller_gone(code))) return false;
    }
    return false;
}

}  // namespace

const char* challenged_text(Challenged outcome) {
    return outcome == Challenged::passed ? "passed" : "no key";
}

Challenged challenge_caller(PhoneLine& line, const std::string& prompts) {
    long seconds = kChallengeWaitMs / 1000;
    std::cout << "Challenging the caller: a key within " << seconds
              << " s lets them leave a message" << std::endl;
    Listen listen;
    listen.stop_on_key = true;
    line.play(prompt_file(kChallengePrompt, line.format(), prompts).c_str(), &listen);
    const char* gone = nullptr;
    bool key = keyed(&listen.keys, line, &gone);
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kChallengeWaitMs);
    while (!key && !gone) {
        // Recomputed each round, so a code that is neither key nor departure does not extend the
        // wait: one at 3000 ms leaves 2000.
        long left = long(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (left <= 0 || !line.await_key(&listen.keys, left)) break;
        key = keyed(&listen.keys, line, &gone);
    }
    if (key) {
        std::cout << "A key came: the caller may leave a message" << std::endl;
        return Challenged::passed;
    }
    if (gone)
        std::cout << "The caller has gone (" << gone << ") during the challenge: hanging up"
                  << std::endl;
    else
        std::cout << "No key within " << seconds << " s of the challenge: hanging up" << std::endl;
    return Challenged::no_key;
}
