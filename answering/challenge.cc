#include "answering/challenge.h"

#include "messages/greeting_file.h"
#include "messages/messages.h"
#include "modem/events.h"
#include "modem/modem.h"

#include <chrono>
#include <iostream>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kChallengePrompt = "challenge";

// True once a key is among the codes heard; *gone names the event of a
// caller who went, when that came first.
bool keyed(KeyQueue* codes, CommandSet set, const char** gone) {
    while (!codes->empty()) {
        char code = codes->pop();
        if (caller_key(code)) return true;
        if ((*gone = caller_gone(code, set))) return false;
    }
    return false;
}

}  // namespace

const char* challenged_text(Challenged outcome) {
    return outcome == Challenged::passed ? "passed" : "no key";
}

Challenged challenge_caller(int16_t commid, const VoiceSession& session,
                            const std::string& prompts) {
    long seconds = kChallengeWaitMs / 1000;
    std::cout << "Challenging the caller: a key within " << seconds
              << " s lets them leave a message" << std::endl;
    Listen listen;
    listen.stop_on_key = true;
    playmsg(commid, prompt_file(kChallengePrompt, *session.format, prompts).c_str(), session,
            &listen);
    const char* gone = nullptr;
    bool key = keyed(&listen.keys, session.commands, &gone);
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kChallengeWaitMs);
    while (!key && !gone) {
        long left = long(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (left <= 0 || !await_key(commid, &listen.keys, left)) break;
        key = keyed(&listen.keys, session.commands, &gone);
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
