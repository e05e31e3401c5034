#include "modem/events.h"

char caller_key(int code) {
    if ((code >= '#' && code <= '9') || (code >= 'A' && code <= 'D')) return char(code);
    return '\0';
}

const char* caller_gone(int code, CommandSet set) {
    switch (code) {
        case 'b': return "busy tone";
        case 'd': return "dial tone";
        case 's':
        case 'q': return "silence";
        case 'l': return set == CommandSet::v253 ? "loop current break" : nullptr;
        default: return nullptr;
    }
}

std::string event_reason(int code, CommandSet set) {
    if (char key = caller_key(code)) return std::string("caller's key ") + key;
    const char* gone = caller_gone(code, set);
    if (gone) return code == 's' || code == 'q' ? "silence" : "caller hung up";
    return "modem event " + std::to_string(code);
}
