// The options of the V.253 persona: --modem, and those that need --modem v253 or both (the checks
// across options, in options.cc, say so).
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "option_table.h"

namespace modemsim {

// Handlers follow the same convention as those in kOptions. --modem may come before or after the
// options that depend on it, so no handler here looks at the persona; they leave their mark in
// Parse or Options, and check() compares it with the final choice.
const OptionEntry kV253Options[] = {
    {"--fail-after-fclass", false,
     [](Parse& p, std::string_view) -> const char* {
         p.o.fail_after_fclass = true;
         p.v253_only = true;
         return nullptr;
     }},
    {"--handset-lifted", false,
     [](Parse& p, std::string_view) -> const char* {
         // check() sees the need for V.253 from the value Handset itself, so v253_only stays
         // unset; handset_given serves the clash with --caller-hangs-up.
         p.o.hang_up = HangUp::Handset;
         p.handset_given = true;
         return nullptr;
     }},
    {"--modem", true,
     [](Parse& p, std::string_view v) -> const char* {
         static constexpr std::pair<std::string_view, Persona> kNames[] = {
             {"rockwell", Persona::Rockwell},
             {"v253", Persona::V253},
             {"both", Persona::Both},
             {"data", Persona::Data}};
         for (auto [name, persona] : kNames)
             if (v == name) {
                 p.o.persona = persona;
                 return nullptr;
             }
         return "expected rockwell, v253, both or data";
     }},
    {"--vsm-list", true,
     [](Parse& p, std::string_view v) -> const char* {
         static constexpr std::pair<std::string_view, VsmList> kNames[] = {
             {"controller", VsmList::Controller},
             {"soft", VsmList::Soft},
             {"multitech", VsmList::MultiTech},
             {"adpcm-only", VsmList::AdpcmOnly},
             {"empty", VsmList::Empty},
             {"garbled", VsmList::Garbled},
             {"cut", VsmList::Cut}};
         // Noted before the word is looked up, so even controller, the default, demands a V.253
         // persona when typed.
         p.vsm_given = true;
         for (auto [name, list] : kNames)
             if (v == name) {
                 p.o.vsm_list = list;
                 return nullptr;
             }
         return "expected controller, soft, multitech, adpcm-only, empty, garbled or cut";
     }},
    {"--vrx-stop", true,
     [](Parse& p, std::string_view v) -> const char* {
         p.v253_only = true;
         if (v == "either")
             p.o.vrx_stop = VrxStop::Either;
         else if (v == "esc")
             p.o.vrx_stop = VrxStop::EscOnly;
         else if (v == "never")
             p.o.vrx_stop = VrxStop::Never;
         else
             return "expected either, esc or never";
         return nullptr;
     }},
    {"--vcon", false,
     [](Parse& p, std::string_view) -> const char* {
         p.o.vcon = true;
         p.v253_only = true;
         return nullptr;
     }},
    {"--vsm-refuse", true,
     [](Parse& p, std::string_view v) -> const char* {
         p.v253_only = true;
         // A later --vsm-refuse replaces an earlier list instead of adding to it.
         p.o.vsm_refused.clear();
         if (v == "short") {
             p.o.vsm_refuse = VsmRefuse::Short;
             return nullptr;
         }
         if (v == "all") {
             p.o.vsm_refuse = VsmRefuse::All;
             return nullptr;
         }
         p.o.vsm_refuse = VsmRefuse::Listed;
         while (!v.empty()) {
             std::string_view item = v.substr(0, v.find(','));
             // 128,129 loses four characters and leaves 129; min stops the last item, which has no
             // comma, from removing one too many. An empty item, as in 128,,129, fails in
             // parse_long.
             v.remove_prefix(std::min(v.size(), item.size() + 1));
             long n = 0;
             if (!parse_long(item, n) || n > 255)
                 return "expected short, all or METHOD[,METHOD...]";
             p.o.vsm_refused.push_back(n);
         }
         // The list is empty here just when the value was empty, as the loop then did not run.
         return p.o.vsm_refused.empty() ? "expected short, all or METHOD[,METHOD...]" : nullptr;
     }},
    {"--line-level", true,
     [](Parse& p, std::string_view v) -> const char* {
         p.v253_only = true;
         if (v == "silent") {
             p.o.line = LineSound::Silent;
             return nullptr;
         }
         std::string text(v);
         char* end = nullptr;
         double dbm0 = std::strtod(text.c_str(), &end);
         // parse_double refuses negatives, hence strtod here. The range is a negated test so that
         // nan, which strtod accepts and which fails both comparisons, is refused too.
         if (text.empty() || end != text.c_str() + text.size() || !(dbm0 <= 0 && dbm0 >= -90))
             return "expected a level in dBm0 (-90..0) or silent";
         p.o.line = LineSound::Noise;
         p.o.line_dbm0 = dbm0;
         return nullptr;
     }},
};
// Counted here, where the array's size is known. The lookup in parse_options runs to this count,
// so a new entry is found without further change.
const size_t kV253OptionCount = sizeof kV253Options / sizeof kV253Options[0];

}  // namespace modemsim
