// The command line's tables of options, for options.cc and the V.253 persona's own table
// (options_v253.cc): the state of one parse and the shape of an entry.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "options.h"

namespace modemsim {

// The state of one parse: the options so far, and what the checks at the end need to know.
struct Parse {
    explicit Parse(Options& options) : o(options) {}
    Options& o;
    bool key_given = false;  // --key, --event, --no-event or --key-after
    bool hang_up_given = false, handset_given = false, v253_only = false, vsm_given = false;
    bool style_given = false, time_given = false;
    CallerId style;  // --cid-style and --cid-time, whatever their order with --cid
    std::string date_time;
};

// An option's handler takes its value (empty for a flag) and returns nullptr, or what was
// expected instead.
using Handler = const char* (*)(Parse&, std::string_view);
struct OptionEntry {
    std::string_view name;
    bool takes_value;
    Handler run;
};

// The V.253 persona's options (--modem and those that need it).
extern const OptionEntry kV253Options[];
extern const size_t kV253OptionCount;

// A whole decimal number (or 0x..), >= 0; false for anything else.
bool parse_long(std::string_view s, long& v);

}  // namespace modemsim
