// The V.253 "+" commands of the simulated modem, as a Conexant CX93010 dongle answers them (the
// vendor references in modem-notes.md): +FCLASS, +VSM, +VLS, +VTX, +VRX, +VSD, +VIT, +VCID,
// +IFC, +VTS, +VTD and +VIP. A data/fax modem (--modem data) knows only +FCLASS (without class 8)
// and +IFC.
#include <cstdio>
#include <string>

#include "command_line.h"
#include "commands.h"
#include "voice_methods.h"

namespace modemsim {

const Commands::ExtendedEntry Commands::kPlus[] = {
    {'+', "FCLASS", &Commands::fclass},
    {'+', "VSM", &Commands::vsm},
    {'+', "VLS", &Commands::vls},
    {'+', "VTX", &Commands::voice_data},
    {'+', "VRX", &Commands::voice_data},
    {'+', "VTS", &Commands::plus_tones},
    {'+', "VIP", &Commands::vip},
    {'+', "VSD", &Commands::plus_parameter},
    {'+', "VIT", &Commands::plus_parameter},
    {'+', "VCID", &Commands::plus_parameter},
    {'+', "IFC", &Commands::plus_parameter},
    {'+', "VTD", &Commands::plus_parameter},
};

// The state after a reset: the first method of the list at 8,000 Hz (or its lowest rate).
void Commands::voice_defaults() {
    if (!opt_.v253_set()) return;
    size_t count = 0;
    const VoiceMethod* methods = voice_methods(opt_.vsm_list, count);
    if (count == 0) {
        settings_.vsm = 0;
        settings_.vsm_rate = 8000;
        settings_.vsm_bytes = 8000;
        return;
    }
    const VoiceMethod& m = methods[0];
    settings_.vsm = m.number;
    settings_.vsm_rate = takes_rate(m, 8000) ? 8000 : static_cast<int>(m.rate_lo);
    settings_.vsm_bytes = method_bytes_per_second(m, settings_.vsm_rate);
}

bool Commands::plus_command(const Extended& e, Cursor& c, Outcome& out) {
    if (opt_.persona == Persona::Rockwell) return false;
    const ExtendedEntry* entry = nullptr;
    for (const ExtendedEntry& x : kPlus)
        if (e.name == x.name) entry = &x;
    if (!entry) return false;
    if (!opt_.v253_set() && e.name != "FCLASS" && e.name != "IFC") return false;
    if (!(this->*entry->run)(e, c, out)) return false;
    if (c.next_is(';')) ++c.i;  // extended commands on one line are separated by ';'
    return true;
}

bool Commands::fclass(const Extended& e, Cursor& c, Outcome& out) {
    const bool voice = opt_.v253_set();
    if (e.range) {
        answers_.frame_info(out.info, voice ? "0,1,2,8" : "0,1,2");
        return true;
    }
    if (e.query) {
        answers_.frame_info(out.info, std::to_string(settings_.cls));
        return true;
    }
    long v = 0;
    if (!e.set || !c.number(v) || !(v <= 2 || (voice && v == 8))) return false;
    settings_.cls = static_cast<int>(v);
    log_.event("class %ld", v);
    if (v == 8 && opt_.fail_after_fclass) broken_ = true;
    return true;
}

bool Commands::vsm(const Extended& e, Cursor& c, Outcome& out) {
    if (e.range) {
        bool complete = true;
        std::string listing = vsm_listing(opt_.vsm_list, complete);
        if (settings_.verbose && !listing.empty()) out.info += "\r\n";
        out.info += listing;
        if (!complete) {
            out.no_result = true;
            log_.event("vsm-list cut");
        }
        return true;
    }
    if (e.query) {
        answers_.frame_info(out.info, std::to_string(settings_.vsm) + "," +
                                          std::to_string(settings_.vsm_rate) + ",0,0");
        return true;
    }
    long number = 0, rate = 8000;
    long silence[2] = {0, 0};  // the silence compression's sensitivity, the expansion
    int given = 0;             // parameters given
    if (!e.set || !c.number(number)) return false;
    ++given;
    for (long* v : {&rate, &silence[0], &silence[1]}) {
        if (!c.next_is(',')) break;
        ++c.i;
        if (!c.number(*v)) return false;
        ++given;
    }
    const VoiceMethod* m = find_voice_method(opt_.vsm_list, number);
    if (!m || !takes_rate(*m, rate)) return false;
    for (int k = 0; k + 2 < given; ++k)
        if (!takes_silence(*m, k, silence[k])) return false;
    if (refuses(number, given)) {
        log_.event("vsm-refused %ld given=%d", number, given);
        return false;
    }
    settings_.vsm = static_cast<int>(number);
    settings_.vsm_rate = static_cast<int>(rate);
    settings_.vsm_bytes = method_bytes_per_second(*m, rate);
    log_.event("vsm %ld rate=%ld bytes=%g format=%s", number, rate, settings_.vsm_bytes,
               m->format ? m->format : "vendor");
    return true;
}

// --vsm-refuse: whether this modem refuses the method, `given` parameters given.
bool Commands::refuses(long number, int given) const {
    switch (opt_.vsm_refuse) {
        case VsmRefuse::None: return false;
        case VsmRefuse::Short: return given < 4;
        case VsmRefuse::All: return true;
        case VsmRefuse::Listed:
            for (long n : opt_.vsm_refused)
                if (n == number) return true;
            return false;
    }
    return false;
}

// +VLS: 0 on-hook with the telephone on the line, 1 the line (off-hook: taking it answers the
// call), 4 speaker, 6 microphone, 7 speakerphone. Any but 1 puts the line back on hook: on a
// V.253 modem selecting the speaker drops the caller.
bool Commands::vls(const Extended& e, Cursor& c, Outcome& out) {
    if (!settings_.voice()) return false;
    if (e.range) {
        out.info += settings_.verbose ? "\r\n" : "";
        out.info +=
            "0,\"\",00000000,00000000,00000000\r\n1,\"T\",0BC00000,0BC00000,0BC00000\r\n"
            "4,\"S\",00000000,00000000,00000000\r\n6,\"M\",00000000,00000000,00000000\r\n"
            "7,\"ST\",0BC00000,0BC00000,0BC00000\r\n";
        return true;
    }
    if (e.query) {
        answers_.frame_info(out.info, std::to_string(settings_.vls));
        return true;
    }
    long v = 0;
    if (!e.set || !c.number(v) || !(v == 0 || v == 1 || v == 4 || v == 6 || v == 7)) return false;
    settings_.vls = static_cast<int>(v);
    log_.event("vls %ld", v);
    if (v == 1) {
        if (!hook_.off_hook) log_.event("offhook");
        hook_.off_hook = true;
        hook_.answered = true;
        if (opt_.vcon) out.result = Result::Vcon;
    } else if (hook_.off_hook) {
        hook_.off_hook = false;
        if (v == 0)
            log_.event("onhook");
        else
            log_.event("line-dropped vls=%ld", v);
    }
    return true;
}

// AT+VTS: as AT#VTS, but lengths in hundredths of a second ([1000,0,70] is 0.7 s), +VTD each.
bool Commands::plus_tones(const Extended& e, Cursor& c, Outcome& out) {
    return e.set && settings_.voice() && play_tones(c, out, 100, settings_.vtd);
}

// AT+VIP: the voice settings back to their defaults (the line and caller ID stay as they are).
bool Commands::vip(const Extended& e, Cursor& c, Outcome&) {
    long v = 0;
    if (e.query || e.range || (e.set && (!c.number(v) || v != 0))) return false;
    voice_defaults();
    settings_.vsp = 0;
    settings_.vsd_sensitivity = 128;
    settings_.sreg[30] = 0;
    settings_.vtd = 100;
    log_.event("vip");
    return true;
}

// The plain numeric ones: one or two values each.
bool Commands::plus_parameter(const Extended& e, Cursor& c, Outcome& out) {
    int vit = settings_.sreg[30];  // +VIT is S30, the one inactivity timer
    struct Param {
        const char* name;
        int* first;
        int* second;  // nullptr: one value
        int lo, hi;
        const char* range;
    };
    Settings& s = settings_;
    const Param params[] = {
        {"VSD", &s.vsd_sensitivity, &s.vsp, 0, 255, "(0-255),(0-255)"},
        {"VIT", &vit, nullptr, 0, 255, "(0-255)"},
        {"VCID", &s.cid, nullptr, 0, 2, "(0-2)"},
        {"IFC", &s.ifc_dte, &s.ifc_dce, 0, 2, "(0-2),(0-2)"},
        {"VTD", &s.vtd, nullptr, 1, 1000, "(1-1000)"},
    };
    const Param* p = nullptr;
    for (const Param& x : params)
        if (e.name == x.name) p = &x;
    if (!p || (e.name == "VCID" && !opt_.cid_supported)) return false;
    if (e.range) {
        answers_.frame_info(out.info, p->range);
        return true;
    }
    if (e.query) {
        std::string v = std::to_string(*p->first);
        if (p->second) v += "," + std::to_string(*p->second);
        answers_.frame_info(out.info, v);
        return true;
    }
    long a = 0, b = 0;
    if (!e.set || !c.number(a) || a < p->lo || a > p->hi) return false;
    if (p->second) {
        if (c.next_is(',')) {
            ++c.i;
            if (!c.number(b) || b < p->lo || b > p->hi) return false;
        } else {
            b = *p->second;
        }
    }
    *p->first = static_cast<int>(a);
    if (p->second) *p->second = static_cast<int>(b);
    if (e.name == "VIT") s.sreg[30] = static_cast<uint8_t>(vit);
    return true;
}

}  // namespace modemsim
