#include "options.h"
#include "option_table.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

namespace modemsim {

bool parse_long(std::string_view s, long& v) {
    if (s.empty()) return false;
    std::string tmp(s);
    char* end = nullptr;
    errno = 0;
    v = std::strtol(tmp.c_str(), &end, 0);  // base 0: decimal or 0x..
    return errno == 0 && end == tmp.c_str() + tmp.size() && v >= 0;
}

namespace {

bool parse_double(std::string_view s, double& v) {
    if (s.empty()) return false;
    std::string tmp(s);
    char* end = nullptr;
    errno = 0;
    v = std::strtod(tmp.c_str(), &end);
    return errno == 0 && end == tmp.c_str() + tmp.size() && std::isfinite(v) && v >= 0;
}

bool parse_when(std::string_view s, When& w) {
    auto with_count = [&](std::string_view name, When::Kind kind) {
        if (s == name) {
            w.kind = kind;
            return true;
        }
        if (s.size() > name.size() + 1 && s.substr(0, name.size()) == name &&
            s[name.size()] == ':') {
            w.kind = kind;
            return parse_long(s.substr(name.size() + 1), w.bytes) && w.bytes > 0;
        }
        return false;
    };
    if (s == "ring-wait") {
        w.kind = When::Kind::RingWait;
        return true;
    }
    if (s.substr(0, 6) == "after:") {
        w.kind = When::Kind::After;
        return parse_double(s.substr(6), w.seconds);
    }
    return with_count("playback", When::Kind::Playback) ||
           with_count("recording", When::Kind::Recording);
}

// --cid NUMBER[,NAME]: the words private and unknown stand for the numbers P and O. A number may
// have spaces within it, so that a host's matching of numbers written in groups can be tried.
bool parse_cid(std::string_view s, CallerId& cid) {
    std::string_view number = s.substr(0, s.find(','));
    if (number.size() < s.size()) {
        cid.name = s.substr(number.size() + 1);
        if (cid.name.empty() || cid.name.size() > 50) return false;
        for (char c : cid.name)
            if (c < 0x20 || c > 0x7e) return false;
    }
    if (number == "private") {
        cid.number = "P";
    } else if (number == "unknown") {
        cid.number = "O";
    } else {
        if (number.empty() || number.size() > 20 || number.front() == ' ' || number.back() == ' ')
            return false;
        for (char c : number)
            if (!std::strchr("0123456789*#+- ", c) || c == '\0') return false;
        cid.number = number;
    }
    cid.given = true;
    return true;
}

bool parse_cid_style(std::string_view s, CallerId& cid) {
    while (!s.empty()) {
        std::string_view item = s.substr(0, s.find(','));
        s.remove_prefix(std::min(s.size(), item.size() + 1));
        if (item == "block")
            cid.block = true;
        else if (item == "early")
            cid.early = true;
        else if (item == "nmbr-first")
            cid.nmbr_first = true;
        else if (item == "mesg")
            cid.mesg = true;
        else if (item == "no-spaces")
            cid.no_spaces = true;
        else if (item == "spaces")
            cid.spaces = true;
        else
            return false;
    }
    return true;
}

// MMDDHHMM, a date and time that can be.
bool parse_cid_time(std::string_view s, std::string& out) {
    if (s.size() != 8) return false;
    int v[4];
    for (int k = 0; k < 4; ++k) {
        char a = s[2 * k], b = s[2 * k + 1];
        if (a < '0' || a > '9' || b < '0' || b > '9') return false;
        v[k] = (a - '0') * 10 + (b - '0');
    }
    if (v[0] < 1 || v[0] > 12 || v[1] < 1 || v[1] > 31 || v[2] > 23 || v[3] > 59) return false;
    out = s;
    return true;
}

const char* set_when(std::string_view v, When& w) {
    return parse_when(v, w) ? nullptr
                            : "expected ring-wait, playback[:N], recording[:N] or after:SECS";
}

const char* set_seconds(std::string_view v, double& out) {
    return parse_double(v, out) ? nullptr : "expected seconds";
}

const char* set_count(std::string_view v, long lo, long hi, int& out, const char* expected) {
    long n = 0;
    if (!parse_long(v, n) || n < lo || n > hi) return expected;
    out = static_cast<int>(n);
    return nullptr;
}

const OptionEntry kOptions[] = {
    {"--silent", false,
     [](Parse& p, std::string_view) -> const char* {
         p.o.silent = true;
         return nullptr;
     }},
    {"--no-event", false,
     [](Parse& p, std::string_view) -> const char* {
         p.o.send_event = false;
         p.key_given = true;
         return nullptr;
     }},
    {"--no-cid", false,
     [](Parse& p, std::string_view) -> const char* {
         p.o.cid_supported = false;
         return nullptr;
     }},
    {"--link", true,
     [](Parse& p, std::string_view v) -> const char* {
         if (v.empty()) return "empty path";
         p.o.link = v;
         return nullptr;
     }},
    {"--log", true,
     [](Parse& p, std::string_view v) -> const char* {
         if (v.empty()) return "empty path";
         p.o.log_dir = v;
         return nullptr;
     }},
    {"--ring", true,
     [](Parse& p, std::string_view v) -> const char* {
         long t = 0;
         if (v == "never") {
             p.o.ring_never = true;
         } else if (parse_long(v, t) && t <= 3) {
             p.o.ring_type = static_cast<int>(t);
             p.o.ring_never = false;
         } else {
             return "expected 0..3 or never";
         }
         return nullptr;
     }},
    {"--ring-after", true,
     [](Parse& p, std::string_view v) { return set_seconds(v, p.o.ring_after); }},
    {"--caller", true,
     [](Parse& p, std::string_view v) -> const char* {
         p.o.caller_file = v;
         return nullptr;
     }},
    {"--key", true,
     [](Parse& p, std::string_view v) -> const char* {
         if (v.size() != 1) return "expected one character";
         p.o.event_byte = static_cast<uint8_t>(v[0]);
         p.o.send_event = true;
         p.key_given = true;
         return nullptr;
     }},
    {"--event", true,
     [](Parse& p, std::string_view v) -> const char* {
         long b = 0;
         if (!parse_long(v, b) || b > 255) return "expected a byte value 0..255";
         p.o.event_byte = static_cast<uint8_t>(b);
         p.o.send_event = true;
         p.key_given = true;
         return nullptr;
     }},
    {"--key-after", true,
     [](Parse& p, std::string_view v) {
         p.key_given = true;
         return set_seconds(v, p.o.key_after);
     }},
    {"--late", true, [](Parse& p, std::string_view v) { return set_seconds(v, p.o.late); }},
    {"--garbage", true,
     [](Parse& p, std::string_view v) -> const char* {
         std::string_view count = v;
         if (auto colon = v.find(':'); colon != std::string_view::npos) {
             count = v.substr(0, colon);
             std::string_view kind = v.substr(colon + 1);
             if (kind == "random")
                 p.o.garbage_kind = GarbageKind::Random;
             else if (kind == "nul")
                 p.o.garbage_kind = GarbageKind::Nul;
             else if (kind == "long")
                 p.o.garbage_kind = GarbageKind::Long;
             else
                 return "kind is random, nul or long";
         }
         return parse_long(count, p.o.garbage_bytes) ? nullptr : "expected a byte count";
     }},
    {"--hangup-at", true, [](Parse& p, std::string_view v) { return set_when(v, p.o.hangup_at); }},
    {"--stall-at", true, [](Parse& p, std::string_view v) { return set_when(v, p.o.stall_at); }},
    {"--stall-for", true,
     [](Parse& p, std::string_view v) { return set_seconds(v, p.o.stall_for); }},
    {"--speed", true,
     [](Parse& p, std::string_view v) -> const char* {
         if (!parse_double(v, p.o.speed) || p.o.speed < 0.01 || p.o.speed > 1000)
             return "expected a factor 0.01..1000";
         return nullptr;
     }},
    {"--timeout", true,
     [](Parse& p, std::string_view v) -> const char* {
         if (!parse_double(v, p.o.timeout) || p.o.timeout <= 0) return "expected seconds";
         return nullptr;
     }},
    {"--cid", true,
     [](Parse& p, std::string_view v) -> const char* {
         p.o.cid = CallerId{};
         if (!parse_cid(v, p.o.cid))
             return "expected NUMBER[,NAME], private[,NAME] or unknown[,NAME]";
         return nullptr;
     }},
    {"--cid-style", true,
     [](Parse& p, std::string_view v) -> const char* {
         p.style_given = true;
         if (!parse_cid_style(v, p.style))
             return "expected a list of block, early, nmbr-first, mesg, no-spaces";
         return nullptr;
     }},
    {"--cid-time", true,
     [](Parse& p, std::string_view v) -> const char* {
         p.time_given = true;
         return parse_cid_time(v, p.date_time) ? nullptr : "expected MMDDHHMM";
     }},
    {"--cid-burst", false,
     [](Parse& p, std::string_view) -> const char* {
         p.o.cid_burst = true;
         return nullptr;
     }},
    {"--pty-group", true,
     [](Parse& p, std::string_view v) -> const char* {
         if (v.empty()) return "expected a group name or number";
         p.o.pty_group = v;
         return nullptr;
     }},
    {"--pty-mode", true,
     [](Parse& p, std::string_view v) -> const char* {
         std::string text(v);
         char* end = nullptr;
         long mode = std::strtol(text.c_str(), &end, 8);
         if (text.empty() || end != text.c_str() + text.size() || mode < 0 || mode > 0777)
             return "expected an octal mode such as 0660";
         p.o.pty_mode = static_cast<int>(mode);
         return nullptr;
     }},
    {"--ring-count", true,
     [](Parse& p, std::string_view v) {
         return set_count(v, 1, 1000, p.o.ring_count, "expected a count 1..1000");
     }},
    {"--ring-cycle", true,
     [](Parse& p, std::string_view v) -> const char* {
         if (!parse_double(v, p.o.ring_cycle) || p.o.ring_cycle < 0.1) return "expected seconds";
         return nullptr;
     }},
    {"--first-ring-gap", true,
     [](Parse& p, std::string_view v) -> const char* {
         if (!parse_double(v, p.o.first_ring_gap) || p.o.first_ring_gap < 0.1)
             return "expected seconds";
         return nullptr;
     }},
    {"--ata-dle-h", true,
     [](Parse& p, std::string_view v) {
         return set_count(v, 0, 100, p.o.ata_dle_h, "expected a count 0..100");
     }},
    {"--caller-hangs-up", true,
     [](Parse& p, std::string_view v) -> const char* {
         if (v == "busy")
             p.o.hang_up = HangUp::Busy;
         else if (v == "dialtone")
             p.o.hang_up = HangUp::DialTone;
         else if (v == "silence")
             p.o.hang_up = HangUp::Silence;
         else if (v == "unnoticed")
             p.o.hang_up = HangUp::Unnoticed;
         else if (v == "loop")
             p.o.hang_up = HangUp::Loop;
         else
             return "expected busy, dialtone, silence, unnoticed or loop";
         p.hang_up_given = true;
         return nullptr;
     }},
    {"--calls", true,
     [](Parse& p, std::string_view v) {
         return set_count(v, 1, 1000, p.o.calls, "expected a count 1..1000");
     }},
    {"--keys-during-playback", true,
     [](Parse& p, std::string_view v) -> const char* {
         return parse_key_script(v, p.o.playback_keys) ? nullptr
                                                       : "expected KEYS[@SECS] ... (or -)";
     }},
    {"--keys-during-recording", true,
     [](Parse& p, std::string_view v) -> const char* {
         return parse_key_script(v, p.o.recording_keys) ? nullptr
                                                        : "expected KEYS[@SECS] ... (or -)";
     }},
    {"--no-connect", false,
     [](Parse& p, std::string_view) -> const char* {
         p.o.no_connect = true;
         return nullptr;
     }},
};

// The checks across options, once all are read.
std::string check(Parse& p) {
    Options& o = p.o;
    if (o.stall_at.kind != When::Kind::Never && o.stall_for <= 0)
        return "--stall-at needs --stall-for SECS";
    if ((p.style_given || p.time_given) && !o.cid.given)
        return "--cid-style and --cid-time need --cid";
    if (o.cid.given && !o.cid_supported) return "--cid and --no-cid exclude each other";
    if (p.hang_up_given && p.handset_given)
        return "--caller-hangs-up and --handset-lifted exclude each other";
    if (o.hang_up != HangUp::None && p.key_given)
        return "--caller-hangs-up and --handset-lifted replace the key: no --key, --event, "
               "--no-event or --key-after";
    const bool v253_event = o.hang_up == HangUp::Loop || o.hang_up == HangUp::Handset;
    if ((v253_event || p.v253_only || p.vsm_given) && !o.v253_set())
        return "--caller-hangs-up loop, --handset-lifted, --vsm-list, --vsm-refuse, --line-level, "
               "--vrx-stop, --vcon and --fail-after-fclass need --modem v253 or both";
    if (o.cid_burst && !o.cid.given) return "--cid-burst needs --cid";
    if (o.cid.given) {
        CallerId cid = p.style;
        cid.given = true;
        cid.number = o.cid.number;
        cid.name = o.cid.name;
        cid.date_time = p.date_time;
        // The CX93010 dongles were seen to send the tags without spaces ("DATE=1203").
        if (o.persona == Persona::V253 && !cid.spaces) cid.no_spaces = true;
        o.cid = cid;
    }
    return {};
}

}  // namespace

std::string parse_options(int argc, char** argv, Options& o, Request& request) {
    request = Request::Run;
    Parse p(o);
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::string_view value;
        bool has_value = false;
        if (auto eq = arg.find('='); arg.substr(0, 2) == "--" && eq != std::string_view::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            has_value = true;
        }
        if (arg == "--help" || arg == "-h") {
            request = Request::Help;
            return {};
        }
        if (arg == "--version") {
            request = Request::Version;
            return {};
        }
        const OptionEntry* entry = nullptr;
        for (const OptionEntry& e : kOptions)
            if (e.name == arg) entry = &e;
        for (size_t k = 0; k < kV253OptionCount; ++k)
            if (kV253Options[k].name == arg) entry = &kV253Options[k];
        if (!entry) return std::string(arg) + ": unknown option";
        if (entry->takes_value && !has_value) {
            if (i + 1 >= argc) return std::string(arg) + ": needs a value";
            value = argv[++i];
        }
        if (const char* expected = entry->run(p, entry->takes_value ? value : std::string_view()))
            return std::string(arg) + ": " + expected;
    }
    return check(p);
}

}  // namespace modemsim
