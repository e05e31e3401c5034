// The parts of a command line the interpreter's handlers share: the cursor on the line and an
// extended command as parsed. For commands.cc and plus_commands.cc only.
#pragma once

#include <algorithm>
#include <string_view>

#include "commands.h"

namespace modemsim {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A command line and the position of the next character to run.
struct Commands::Cursor {
    std::string_view line;
    size_t i = 0;
    char letter = 0;  // the command being run

    bool at_end() const { return i >= line.size(); }
    std::string_view rest() const { return line.substr(i); }
    bool next_is(char c) const { return i < line.size() && line[i] == c; }
    // Reads a decimal number (capped); a command letter without one means 0.
    bool number(long& v, long cap = 1000000L) {
        v = 0;
        bool any = false;
        while (i < line.size() && is_digit(line[i])) {
            v = std::min(v * 10 + (line[i] - '0'), cap);
            any = true;
            ++i;
        }
        return any;
    }
};

// An extended command as parsed: "#NAME", "#NAME?", "#NAME=?" or "#NAME=<value>" (or "+NAME" ...).
struct Commands::Extended {
    char prefix;
    std::string_view name;
    bool query = false, range = false, set = false;
};

}  // namespace modemsim
