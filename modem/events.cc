#include "modem/events.h"

namespace {

// One event code that is no key, and what it means.
struct Meaning {
    char code;
    bool v253_only;      // the code means this only in the V.253 set
    const char* gone;    // the caller has gone: why, for the console; nullptr: no
    const char* reason;  // the owner's words
};

constexpr const char* kOwnerTookCall = "the owner took the call";

constexpr Meaning kMeanings[] = {
    {'b', false, "busy tone", kCallerHungUp},
    {'d', false, "dial tone", kCallerHungUp},
    {'s', false, "silence", "silence"},
    {'q', false, "silence", "silence"},
    {'l', true, "loop current break", kCallerHungUp},
    {'H', true, nullptr, kOwnerTookCall},
    {'c', false, nullptr, "a fax machine called"},
    {'e', false, nullptr, "a data modem called"},
    {'a', false, nullptr, "answer tone"},
    {'f', false, nullptr, "answer tone"},
    {'h', false, nullptr, "the handset was put down"},
    {'o', false, nullptr, "modem buffer overrun"},
    {'u', false, nullptr, "modem buffer underrun"},
};

const Meaning* meaning(int code, CommandSet set) {
    for (const Meaning& m : kMeanings)
        if (code == m.code && (!m.v253_only || set == CommandSet::v253)) return &m;
    return nullptr;
}

}  // namespace

char caller_key(int code) {
    if ((code >= '#' && code <= '9') || (code >= 'A' && code <= 'D')) return char(code);
    return '\0';
}

const char* caller_gone(int code, CommandSet set) {
    const Meaning* m = meaning(code, set);
    return m ? m->gone : nullptr;
}

bool owner_took_call(int code, CommandSet set) {
    const Meaning* m = meaning(code, set);
    return m && m->reason == kOwnerTookCall;
}

std::string event_reason(int code, CommandSet set) {
    if (char key = caller_key(code)) return std::string("caller's key ") + key;
    if (const Meaning* m = meaning(code, set)) return m->reason;
    return "modem event " + std::to_string(code);
}
