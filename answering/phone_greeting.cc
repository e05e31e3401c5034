#include "answering/phone_greeting.h"

#include "messages/greeting_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace {

constexpr long kChoiceWaitMs = 5000;
constexpr int kChoiceTimes = 2;
constexpr mode_t kGreetingMode = 0660;

// The greeting's prompts and playbacks, with the session's keys.
class GreetingTake {
public:
    GreetingTake(PhoneLine& line, const std::string& prompts, Listen* listen)
        : line_(line), prompts_(prompts), listen_(*listen) {}

    GreetingDone run();

private:
    // The prompt, unless a key waits; true when one waits after it.
    bool prompt(const char* name) {
        if (!listen_.keys.empty()) return true;
        line_.play(prompt_file(name, line_.format(), prompts_).c_str(), &listen_);
        return !listen_.keys.empty();
    }
    bool record();
    char choice();
    bool hung_up(int code) const { return line_.hung_up(code); }
    void keep();

    PhoneLine& line_;
    const std::string& prompts_;
    Listen& listen_;
    GreetingDone done_;
};

// One take: the prompt, the tone and the recording. False when the caller
// went meanwhile.
bool GreetingTake::record() {
    prompt("remote-greeting-record");
    while (!listen_.keys.empty())  // keys before the tone are no end of it
        if (hung_up(listen_.keys.pop())) return false;
    RecordEnd end = RecordEnd::key;
    MessageKept kept = MessageKept::nothing;
    platform::InFile take;
    int stop = line_.record(kGreetingTake, kMaxGreetingSeconds, &end, &kept, &take, nullptr);
    line_.words_back();
    if ((end == RecordEnd::event && hung_up(stop)) || end == RecordEnd::hung_up) return false;
    if (kept == MessageKept::nothing)
        line_.play_not_recorded(kGreetingTake);
    else
        line_.replay(kGreetingTake, &take);
    return true;
}

char GreetingTake::choice() {
    for (int times = 0; times < kChoiceTimes; ++times) {
        if (prompt("remote-greeting-choice")) break;
        if (line_.await_key(&listen_.keys, kChoiceWaitMs)) break;
    }
    return listen_.keys.pop();
}

void GreetingTake::keep() {
    std::string target = greeting_file(kGreeting1, line_.format());
    // The owner's own Rockwell greeting is kept, set aside (the others are
    // made by answerd, from a sound file it keeps the previous of).
    if (target == kGreeting1 && std::rename(kGreeting1, kPreviousGreeting1) != 0 && errno != ENOENT)
        std::cout << "Cannot set " << kGreeting1 << " aside as " << kPreviousGreeting1 << ": "
                  << std::strerror(errno) << std::endl;
    if (::chmod(kGreetingTake, kGreetingMode) != 0 ||
        std::rename(kGreetingTake, target.c_str()) != 0) {
        std::cout << "Cannot keep the new greeting as " << target << ": " << std::strerror(errno)
                  << std::endl;
        ::unlink(kGreetingTake);
        prompt("remote-greeting-not-kept");
        return;
    }
    std::cout << "Key 1: the new greeting is kept as " << target << std::endl;
    done_.kept = target;
    prompt("remote-greeting-kept");
}

GreetingDone GreetingTake::run() {
    std::cout << "Recording a new first greeting" << std::endl;
    for (;;) {
        if (!record()) break;
        char key = choice();
        if (hung_up(key)) break;
        if (key == '1') {
            keep();
            return done_;
        }
        if (key != '2') {
            std::cout << "The greeting is not changed" << std::endl;
            ::unlink(kGreetingTake);
            return done_;
        }
        std::cout << "Key 2: the greeting again" << std::endl;
    }
    std::cout << "The caller has gone: the greeting is not changed" << std::endl;
    ::unlink(kGreetingTake);
    done_.gone = true;
    return done_;
}

}  // namespace

GreetingDone record_greeting(PhoneLine& line, const std::string& prompts, Listen* listen) {
    return GreetingTake(line, prompts, listen).run();
}
