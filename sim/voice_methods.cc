#include "voice_methods.h"

#include <algorithm>
#include <cstdio>

#include "modem/voice_format.h"

namespace modemsim {

namespace {

// A Conexant controller (the CX930xx dongles' family): 8,000 Hz only.
constexpr VoiceMethod kController[] = {
    {1, "UNSIGNED PCM", "u8", 0, 8000, 8000, false, "0,0"},
    {129, "IMA ADPCM", "ima", 0, 8000, 8000, false, "0,0"},
    {130, "UNSIGNED PCM", "u8", 0, 8000, 8000, false, "0,0"},
    {140, "2 Bit ADPCM", nullptr, 2, 8000, 8000, false, "0,0"},
    {141, "4 Bit ADPCM", nullptr, 4, 8000, 8000, false, "0,0"},
};

// A Conexant soft modem: 7,200 or 8,000 Hz, with the G.711 codings.
constexpr VoiceMethod kSoft[] = {
    {1, "UNSIGNED PCM", "u8", 0, 7200, 8000, false, "(0),(0)"},
    {128, "8-BIT LINEAR", "s8", 0, 7200, 8000, false, "(0),(0)"},
    {129, "ADPCM", nullptr, 4, 7200, 8000, false, "(0),(0)"},
    {130, "UNSIGNED PCM", "u8", 0, 7200, 8000, false, "(0),(0)"},
    {131, "ULAW", "ulaw", 0, 7200, 8000, false, "(0),(0)"},
    {132, "ALAW", "alaw", 0, 7200, 8000, false, "(0),(0)"},
    {133, "LINEAR", "s16", 0, 7200, 8000, false, "(0),(0)"},
};

// A MultiTech MT5634: signed PCM over a range of rates, and a 2-bit ADPCM at 7,200 Hz, the lines
// as its reference gives them. (It takes 7,200 to 8,000 and 11,025 Hz; taken here as the whole
// range.)
constexpr VoiceMethod kMultiTech[] = {
    {128, "SIGNED PCM", "s8", 0, 7200, 11025, true, "(127-129),(0-50)",
     "128, \"SIGNED PCM\", 8, 0, (7200-8000, 11025), (127-129), (0-50)"},
    {132, "ADPCM/AQ", nullptr, 2, 7200, 7200, false, "(127-129),(0-50)",
     "132, \"ADPCM/AQ\", 2, 0, (7200), (127-129), (0-50)"},
};

// Only vendor ADPCM: nothing a host can use.
constexpr VoiceMethod kAdpcmOnly[] = {
    {140, "2 Bit ADPCM", nullptr, 2, 8000, 8000, false, "0,0"},
    {141, "4 Bit ADPCM", nullptr, 4, 8000, 8000, false, "0,0"},
};

// No line of it can be read: a name not closed, a line without a number, other separators,
// control bytes.
constexpr const char* kGarbled[] = {
    "1,\"UNSIGNED PCM,8,0,8000,0,0",
    "\"IMA ADPCM\",4,0,8000,0,0",
    "130;\"UNSIGNED PCM\";8;0;8000",
    "\x01\x7f,,\"\",",
};

template <size_t N>
const VoiceMethod* all(const VoiceMethod (&table)[N], size_t& count) {
    count = N;
    return table;
}

unsigned bits_of(const VoiceMethod& m) {
    if (!m.format) return m.bits;
    const VoiceFormat* f = find_voice_format(m.format);
    return f ? f->bits_per_sample : m.bits;
}

std::string line_of(const VoiceMethod& m) {
    if (m.text) return m.text;
    char rates[32];
    if (m.rate_lo == m.rate_hi)
        std::snprintf(rates, sizeof rates, "%u", m.rate_lo);
    else
        std::snprintf(rates, sizeof rates, "(%u%c%u)", m.rate_lo, m.range ? '-' : ',', m.rate_hi);
    char line[128];
    std::snprintf(line, sizeof line, "%d,\"%s\",%u,0,%s,%s", m.number, m.name, bits_of(m), rates,
                  m.tail);
    return line;
}

}  // namespace

const VoiceMethod* voice_methods(VsmList list, size_t& count) {
    switch (list) {
        case VsmList::Controller:
        case VsmList::Cut: return all(kController, count);
        case VsmList::Soft: return all(kSoft, count);
        case VsmList::MultiTech: return all(kMultiTech, count);
        case VsmList::AdpcmOnly: return all(kAdpcmOnly, count);
        case VsmList::Empty:
        case VsmList::Garbled: break;
    }
    count = 0;
    return nullptr;
}

const VoiceMethod* find_voice_method(VsmList list, long number) {
    if (list == VsmList::Cut) return nullptr;  // the host never saw a whole list
    size_t count = 0;
    const VoiceMethod* methods = voice_methods(list, count);
    for (size_t k = 0; k < count; ++k)
        if (methods[k].number == number) return &methods[k];
    return nullptr;
}

bool takes_rate(const VoiceMethod& m, long rate) {
    if (m.range) return rate >= m.rate_lo && rate <= m.rate_hi;
    return rate == m.rate_lo || rate == m.rate_hi;
}

bool takes_silence(const VoiceMethod& m, int field, long value) {
    std::string tail = m.tail;
    // The two fields, split at the comma outside parentheses.
    size_t split = 0;
    for (int depth = 0; split < tail.size(); ++split) {
        if (tail[split] == '(') ++depth;
        if (tail[split] == ')') --depth;
        if (tail[split] == ',' && depth == 0) break;
    }
    std::string f =
        field == 0 ? tail.substr(0, split) : tail.substr(std::min(split + 1, tail.size()));
    for (char& ch : f)
        if (ch == '(' || ch == ')') ch = ' ';
    size_t at = 0;
    while (at < f.size()) {
        size_t comma = f.find(',', at);
        std::string item =
            f.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        at = comma == std::string::npos ? f.size() : comma + 1;
        long lo = 0, hi = 0;
        if (std::sscanf(item.c_str(), "%ld-%ld", &lo, &hi) == 2) {
            if (value >= lo && value <= hi) return true;
        } else if (std::sscanf(item.c_str(), "%ld", &lo) == 1 && value == lo) {
            return true;
        }
    }
    return false;
}

double method_bytes_per_second(const VoiceMethod& m, long rate) {
    return static_cast<double>(rate) * bits_of(m) / 8.0;
}

std::string vsm_listing(VsmList list, bool& complete) {
    complete = true;
    std::string out;
    if (list == VsmList::Garbled) {
        for (const char* line : kGarbled) out += line + std::string("\r\n");
        return out;
    }
    size_t count = 0;
    const VoiceMethod* methods = voice_methods(list, count);
    for (size_t k = 0; k < count; ++k) out += line_of(methods[k]) + "\r\n";
    if (list == VsmList::Cut) {
        // Two lines and a half, as if the modem had stopped talking.
        out = line_of(methods[0]) + "\r\n" + line_of(methods[1]) + "\r\n" +
              line_of(methods[2]).substr(0, 9);
        complete = false;
    }
    return out;
}

}  // namespace modemsim
