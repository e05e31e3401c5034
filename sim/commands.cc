#include "commands.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "command_line.h"

namespace modemsim {

namespace {

char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

constexpr const char* kDtmfDigits = "0123456789*#ABCDabcd";

}  // namespace

bool LineEditor::add(uint8_t b) {
    if (b == '\r') {  // S3; S3 changes are not honoured, the host never makes any
        done_len_ = len_;
        done_overflow_ = overflow_;
        len_ = 0;
        overflow_ = false;
        return done_len_ > 0 || done_overflow_;
    }
    if (b == '\n') return false;  // S4: an LF after the CR is not part of the next line
    if (b == 8 || b == 0x7f) {    // S5 backspace
        if (len_ > 0) --len_;
        return false;
    }
    if (len_ < line_.size())
        line_[len_++] = static_cast<char>(b);
    else
        overflow_ = true;
    return false;
}

const Commands::BasicEntry Commands::kBasic[] = {
    {'A', &Commands::answer},    {'D', &Commands::dial},       {'E', &Commands::echo},
    {'V', &Commands::verbose},   {'Q', &Commands::quiet},      {'L', &Commands::speaker},
    {'M', &Commands::speaker},   {'X', &Commands::result_set}, {'H', &Commands::hook},
    {'Z', &Commands::reset},     {'I', &Commands::identify},   {'S', &Commands::s_register},
    {'&', &Commands::ampersand}, {'#', &Commands::extended},   {'-', &Commands::extended},
    {'+', &Commands::extended},
};

const Commands::ExtendedEntry Commands::kExtended[] = {
    {'#', "VTX", &Commands::voice_data}, {'#', "VRX", &Commands::voice_data},
    {'#', "VTS", &Commands::tones},      {'#', "MFR", &Commands::identity},
    {'#', "MDL", &Commands::identity},   {'#', "REV", &Commands::identity},
    {'#', "CID", &Commands::caller_id},
};

Outcome Commands::execute(std::string_view line) {
    Outcome out;
    auto fail = [&out]() {
        out = Outcome();
        out.result = Result::Error;
        return out;
    };
    // "AT" or "at"; a real modem also hunts for the prefix and drops other characters silently, but
    // an ERROR shows the host's mistake at once instead of as a second of silence.
    if (line.size() < 2 ||
        !((line[0] == 'A' && line[1] == 'T') || (line[0] == 'a' && line[1] == 't')))
        return fail();
    if (broken_) return fail();  // --fail-after-fclass: the modem took +FCLASS=8 and no more

    Cursor c{line, 2};
    while (!c.at_end()) {
        c.letter = upper(line[c.i++]);
        if (c.letter == ' ') continue;
        const BasicEntry* entry = nullptr;
        for (const BasicEntry& e : kBasic)
            if (e.letter == c.letter) entry = &e;
        if (!entry) return fail();
        switch ((this->*entry->run)(c, out)) {
            case Next::More: break;
            case Next::Done: return out;
            case Next::Fail: return fail();
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Basic commands

Commands::Next Commands::answer(Cursor&, Outcome& out) {
    // The rest of the line is ignored after A and D, as on the real thing.
    if (!settings_.voice()) {
        out.result = Result::NoCarrier;  // no data pump behind this modem
        return Next::Done;
    }
    hook_.off_hook = true;
    hook_.answered = true;
    log_.event("offhook");
    if (opt_.ata_dle_h > 0) {
        // A Rockwell-chip modem was seen to report the handset on-hook, more than once, between
        // the echo of ATA and its VCON.
        for (int k = 0; k < opt_.ata_dle_h; ++k) out.info += "\x10h";
        log_.event("ata-dle-h count=%d", opt_.ata_dle_h);
    }
    out.result = Result::Vcon;
    return Next::Done;
}

Commands::Next Commands::dial(Cursor& c, Outcome& out) {
    if (!settings_.voice()) {
        out.result = Result::NoCarrier;  // data calls are not simulated
        return Next::Done;
    }
    char number[64];
    size_t n = 0;
    for (char ch : c.rest()) {
        if (ch == ';') break;
        // Keep the dialled digits; T/P, pauses and blanks are not part of the number.
        if ((is_digit(ch) || ch == '*' || ch == '#' || ch == '+') && n + 1 < sizeof number)
            number[n++] = ch;
    }
    number[n] = '\0';
    hook_.off_hook = true;
    hook_.answered = true;
    log_.event("dial %s", number);
    // No ringback is ever heard here, so VCON comes when the #VRN wait runs out: at once with
    // AT#VRN=0, as the speakerphone sequence sets it.
    out.result = Result::Vcon;
    out.hold = settings_.vrn;
    return Next::Done;
}

// E, V and Q: a setting that is on (1) or off (0, or no number).
Commands::Next Commands::on_off(Cursor& c, bool& setting) {
    long v = 0;
    c.number(v);
    if (v > 1) return Next::Fail;
    setting = v == 1;
    return Next::More;
}

Commands::Next Commands::echo(Cursor& c, Outcome&) { return on_off(c, settings_.echo); }
Commands::Next Commands::verbose(Cursor& c, Outcome&) { return on_off(c, settings_.verbose); }
Commands::Next Commands::quiet(Cursor& c, Outcome&) { return on_off(c, settings_.quiet); }

// L (speaker volume) and M (speaker on/off): taken, nothing to do.
Commands::Next Commands::speaker(Cursor& c, Outcome&) {
    long v = 0;
    c.number(v);
    return v > 3 ? Next::Fail : Next::More;
}

Commands::Next Commands::result_set(Cursor& c, Outcome&) {
    long v = 0;
    c.number(v);
    return v > 4 ? Next::Fail : Next::More;
}

Commands::Next Commands::hook(Cursor& c, Outcome& out) {
    long v = 0;
    c.number(v);
    if (v > 1) return Next::Fail;
    if (v == 1) {
        hook_.off_hook = true;
        return Next::More;
    }
    log_.event("hangup");
    hook_.hang_up(settings_);
    // The answering machine sends ATH last; the simulated call is over.
    out.action = Action::Closing;
    return Next::More;
}

Commands::Next Commands::reset(Cursor& c, Outcome&) {
    long v = 0;
    c.number(v);
    settings_.reset();
    voice_defaults();
    hook_.hang_up(settings_);
    return Next::More;
}

Commands::Next Commands::identify(Cursor& c, Outcome& out) {
    long v = 0;
    c.number(v);
    if (v > 9) return Next::Fail;
    answers_.frame_info(out.info, v == 3 ? "modemsim Rockwell voice modem" : "RC336 voice");
    return Next::More;
}

Commands::Next Commands::s_register(Cursor& c, Outcome& out) {
    long reg = 0, v = 0;
    if (!c.number(reg) || reg > 255) return Next::Fail;
    uint8_t& r = settings_.sreg[static_cast<size_t>(reg)];
    if (c.next_is('=')) {
        ++c.i;
        c.number(v);
        if (v > 255) return Next::Fail;
        r = static_cast<uint8_t>(v);
        return Next::More;
    }
    if (c.next_is('?')) {
        ++c.i;
        char buf[8];
        std::snprintf(buf, sizeof buf, "%03d", r);
        answers_.frame_info(out.info, buf);
        return Next::More;
    }
    return Next::Fail;
}

// &F restores the defaults; &C, &D, &K, &S, &W and &Y are taken and change nothing here.
Commands::Next Commands::ampersand(Cursor& c, Outcome&) {
    if (c.at_end()) return Next::Fail;
    char k = upper(c.line[c.i++]);
    long v = 0;
    c.number(v);
    if (k == 'F') {
        settings_.reset();
        voice_defaults();
        return Next::More;
    }
    return std::strchr("CDKSWY", k) ? Next::More : Next::Fail;
}

// ---------------------------------------------------------------------------------------------
// Extended commands

Commands::Next Commands::extended(Cursor& c, Outcome& out) {
    size_t start = c.i;
    while (c.i < c.line.size() && std::isalpha(static_cast<unsigned char>(c.line[c.i]))) ++c.i;
    char name[8] = {};
    if (c.i - start == 0 || c.i - start >= sizeof name) return Next::Fail;
    for (size_t k = start; k < c.i; ++k) name[k - start] = upper(c.line[k]);

    Extended e{c.letter, name};
    if (c.next_is('?')) {
        e.query = true;
        ++c.i;
    } else if (c.next_is('=')) {
        ++c.i;
        if (c.next_is('?')) {
            e.range = true;
            ++c.i;
        } else {
            e.set = true;
        }
    }
    bool done = false;
    if (e.prefix == '+') {
        done = plus_command(e, c, out);
    } else if (opt_.rockwell_set()) {  // "#" and "-": the Rockwell set
        ExtendedHandler run = &Commands::parameter;
        for (const ExtendedEntry& x : kExtended)
            if (x.prefix == e.prefix && e.name == x.name) run = x.run;
        done = (this->*run)(e, c, out);
    }
    if (!done) return Next::Fail;
    // #VTX / #VRX (and +VTX / +VRX) end the line, and so does a listing cut off
    return out.action != Action::None || out.no_result ? Next::Done : Next::More;
}

bool Commands::voice_data(const Extended& e, Cursor&, Outcome& out) {
    if (e.query || e.range || e.set || !settings_.voice()) return false;
    start_voice_data(e, out);
    return true;
}

// #VTX, #VRX, +VTX, +VRX: CONNECT and the data mode; with --no-connect the modem says nothing
// and stays in command state.
void Commands::start_voice_data(const Extended& e, Outcome& out) {
    if (opt_.no_connect) {
        out.no_result = true;
        log_.event("no-connect");
        return;
    }
    out.result = Result::Connect;
    out.action = e.name == "VTX" ? Action::Transmit : Action::Receive;
    out.plus = e.prefix == '+';
}

bool Commands::identity(const Extended& e, Cursor& c, Outcome& out) {
    if (!e.query) return parameter(e, c, out);
    answers_.frame_info(out.info, e.name == "MFR"   ? "ROCKWELL"
                                  : e.name == "MDL" ? "RC336"
                                                    : "modemsim 1");
    return true;
}

// A modem without caller ID (--no-cid) knows no #CID.
bool Commands::caller_id(const Extended& e, Cursor& c, Outcome& out) {
    return opt_.cid_supported && parameter(e, c, out);
}

bool Commands::parameter(const Extended& e, Cursor& c, Outcome& out) {
    struct Param {
        char prefix;
        const char* name;
        int* value;
        int lo, hi;
        bool voice_only;
        const char* range;
    };
    Settings& s = settings_;
    const Param params[] = {
        {'#', "CLS", &s.cls, 0, 8, false, "0,1,2,8"}, {'#', "VBS", &s.vbs, 2, 4, false, "2-4"},
        {'#', "BDR", &s.bdr, 0, 48, false, "0-48"},   {'#', "VSP", &s.vsp, 0, 255, false, "0-255"},
        {'#', "VSD", &s.vsd, 0, 1, false, "0,1"},     {'#', "VSS", &s.vss, 0, 3, false, "0-3"},
        {'#', "VLS", &s.vls, 0, 7, true, "0-7"},      {'#', "VBT", &s.vbt, 0, 40, false, "0-40"},
        {'#', "VRN", &s.vrn, 0, 255, false, "0-255"}, {'-', "SDR", &s.sdr, 0, 7, false, "0-7"},
        {'#', "CID", &s.cid, 0, 2, false, "0-2"},
    };
    const Param* p = nullptr;
    for (const Param& x : params)
        if (x.prefix == e.prefix && e.name == x.name) p = &x;
    if (!p || (p->voice_only && !s.voice())) return false;
    if (e.query) {
        answers_.frame_info(out.info, std::to_string(*p->value));
        return true;
    }
    if (e.range) {
        answers_.frame_info(out.info, p->range);
        return true;
    }
    if (!e.set) return false;
    long v = 0;
    c.number(v, 100000L);
    if (v < p->lo || v > p->hi) return false;
    if (e.name == "CLS" && v > 2 && v != 8) return false;
    *p->value = static_cast<int>(v);
    if (e.name == "CLS") {
        log_.event("class %ld", v);
    } else if (e.name == "VBS") {
        s.vsm_bytes = 0;  // the "#" set's format from now on (a modem that speaks both)
    } else if (e.name == "BDR") {
        // On a real modem the OK goes out at the old rate and the port then runs at 2400 * n;
        // a pty has no rate, so only the log shows it.
        log_.event("bdr %ld", v);
    } else if (e.name == "VLS") {
        log_.event("vls %ld", v);
        // Devices off the telephone line (handset, speaker, microphone) answer VCON; the line and
        // the speakerphone answer OK.
        out.result = (v == 1 || v == 2 || v == 3 || v == 7) ? Result::Vcon : Result::Ok;
    }
    return true;
}

bool Commands::tones(const Extended& e, Cursor& c, Outcome& out) {
    return e.set && settings_.voice() && play_tones(c, out, 10, settings_.vbt);
}

// AT#VTS=<items> (and AT+VTS): [f1,f2,length], {digit,length} or a single DTMF digit
// (`default_length` each), lengths in 1/`per_second` seconds. The OK goes out once the tones have
// played.
bool Commands::play_tones(Cursor& c, Outcome& out, int per_second, int default_length) {
    std::string_view arg = c.rest();
    c.i = c.line.size();
    long total = 0;  // in 1/per_second seconds
    size_t j = 0;
    auto field = [&](std::string_view s, long& v, bool& present) {
        v = 0;
        present = false;
        for (char ch : s) {
            if (ch == ' ') continue;
            if (!is_digit(ch)) return false;
            v = std::min(v * 10 + (ch - '0'), 100000L);
            present = true;
        }
        return true;
    };
    while (j < arg.size()) {
        char ch = arg[j];
        if (ch == ',' || ch == ' ') {
            ++j;
            continue;
        }
        if (ch == '[' || ch == '{') {
            size_t close = arg.find(ch == '[' ? ']' : '}', j);
            if (close == std::string_view::npos) return false;
            std::string_view inner = arg.substr(j + 1, close - j - 1);
            long vals[3] = {0, 0, -1};
            int count = 0;
            size_t pos = 0;
            while (count < 3) {
                size_t comma = inner.find(',', pos);
                std::string_view part = inner.substr(
                    pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
                if (ch == '{' && count == 0) {
                    if (part.size() != 1 || !std::strchr(kDtmfDigits, part[0])) return false;
                } else {
                    bool present = false;
                    if (!field(part, vals[count], present)) return false;
                    if (!present) vals[count] = (count == 2 || (ch == '{' && count == 1)) ? -1 : 0;
                }
                ++count;
                if (comma == std::string_view::npos) break;
                pos = comma + 1;
            }
            long tenths = ch == '[' ? vals[2] : (count > 1 ? vals[1] : -1);
            if (ch == '[' && (vals[0] > 4000 || vals[1] > 4000)) return false;
            total += tenths < 0 ? default_length : tenths;
            j = close + 1;
            continue;
        }
        if (!std::strchr(kDtmfDigits, ch)) return false;
        total += default_length;
        ++j;
    }
    const double seconds = static_cast<double>(total) / per_second;
    out.hold += seconds;
    log_.event(per_second > 10 ? "tone %.*s %.2fs" : "tone %.*s %.1fs",
               static_cast<int>(arg.size()), arg.data(), seconds);
    return true;
}

}  // namespace modemsim
