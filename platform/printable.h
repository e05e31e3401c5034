// The one rule for text from outside (the modem's lines, a caller's name, an
// entry of the owner's lists) on a line of the console or of answer's record:
// every byte outside printable ASCII (a control character, a line break, a
// byte of another character set) becomes '?', so that no such text can break
// a line, move the cursor or pass for a fact of its own.
#pragma once

#include <string>

constexpr char printable(char c) { return (c >= 0x20 && c < 0x7f) ? c : '?'; }

inline std::string printable(std::string text) {
    for (char& c : text) c = printable(c);
    return text;
}
