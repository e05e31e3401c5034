#include "modem/vsm_list.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int kMaxFields = 8;

// Splits at the commas outside quotes and parentheses. Returns the number
// of fields, or -1 for unbalanced quotes or parentheses, or too many fields.
int split_fields(std::string_view line, std::string_view* fields) {
    int n = 0, depth = 0;
    bool quoted = false;
    size_t start = 0;
    for (size_t i = 0; i <= line.size(); ++i) {
        char c = i < line.size() ? line[i] : ',';
        if (quoted) {
            if (c == '"') quoted = false;
            if (i == line.size()) return -1;
            continue;
        }
        if (c == '"') {
            quoted = true;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (--depth < 0) return -1;
        } else if (c == ',' && depth == 0) {
            if (n == kMaxFields) return -1;
            fields[n++] = line.substr(start, i - start);
            start = i + 1;
        }
    }
    return depth == 0 ? n : -1;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// A decimal number of at most 5 digits, nothing else.
bool number(std::string_view s, unsigned* value) {
    s = trim(s);
    if (s.empty() || s.size() > 5) return false;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + unsigned(c - '0');
    }
    *value = v;
    return true;
}

// One value or a parenthesized list of values and ranges ("8000",
// "(7200-8000, 11025)"): take(low, high) for each item. False for a field
// that is neither.
template <typename Take>
bool values(std::string_view s, Take take) {
    s = trim(s);
    if (!s.empty() && s.front() == '(') {
        if (s.back() != ')') return false;
        s = s.substr(1, s.size() - 2);
    }
    if (trim(s).empty()) return false;
    while (!s.empty()) {
        size_t comma = s.find(',');
        std::string_view item = s.substr(0, comma);
        s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
        if (comma != std::string_view::npos && trim(s).empty()) return false;  // "(7200,)"
        size_t dash = item.find('-');
        unsigned low, high;
        if (dash == std::string_view::npos) {
            if (!number(item, &low)) return false;
            high = low;
        } else if (!number(item.substr(0, dash), &low) || !number(item.substr(dash + 1), &high) ||
                   high < low) {
            return false;
        }
        take(low, high);
    }
    return true;
}

// Whether 8000 is among the rates of the field.
bool rates(std::string_view s, bool* has_8000) {
    *has_8000 = false;
    return values(s, [&](unsigned low, unsigned high) {
        if (low <= 8000 && 8000 <= high) *has_8000 = true;
    });
}

// The value to select a silence field with: 0 when it holds 0, else its
// lowest value.
bool silence_value(std::string_view s, unsigned* value) {
    bool first = true;
    return values(s, [&](unsigned low, unsigned) {
        if (first || low < *value) *value = low;
        first = false;
    });
}

}  // namespace

bool parse_vsm_line(std::string_view line, VsmMethod* method) {
    line = trim(line);
    if (line.substr(0, 5) == "+VSM:") line = line.substr(5);
    std::string_view f[kMaxFields];
    int n = split_fields(line, f);
    if (n < 5) return false;
    unsigned timing;
    if (!number(f[0], &method->number) || method->number > 255) return false;
    std::string_view name = trim(f[1]);
    if (name.size() < 2 || name.front() != '"' || name.back() != '"') return false;
    name = name.substr(1, name.size() - 2);
    if (name.empty() || name.size() > size_t(kMaxVsmName)) return false;
    for (char c : name)
        if (c < ' ' || c > '~') return false;
    std::memcpy(method->name, name.data(), name.size());
    method->name[name.size()] = '\0';
    if (!number(f[2], &method->bits) || method->bits < 1 || method->bits > 16) return false;
    std::string_view t = trim(f[3]);
    if (!t.empty() && t.front() == '(' && t.back() == ')') t = t.substr(1, t.size() - 2);
    if (!number(t, &timing)) return false;
    if (!rates(f[4], &method->rate_8000)) return false;
    method->sds = method->sel = 0;
    if (n > 5 && !silence_value(f[5], &method->sds)) return false;
    if (n > 6 && !silence_value(f[6], &method->sel)) return false;
    method->format = vsm_voice_format(name, method->bits);
    return true;
}

void VsmList::take_line(std::string_view line) {
    VsmMethod m;
    if (!parse_vsm_line(line, &m)) {
        ++malformed;
        return;
    }
    if (count == kMaxVsmMethods) {
        ++more;
        return;
    }
    methods[count++] = m;
}

int vsm_candidates(const VsmList& list, const VoiceFormat* forced,
                   const VsmMethod* out[kMaxVsmMethods]) {
    int n = 0;
    for (int i = 0; i < list.count; ++i) {
        const VsmMethod& m = list.methods[i];
        if (!m.format || !m.rate_8000) continue;
        if (forced ? m.format != forced : m.format->preference == 0) continue;
        // Insertion after every equal or better one keeps the listed order of equals.
        int at = n;
        while (at > 0 && !forced && out[at - 1]->format->preference > m.format->preference) {
            out[at] = out[at - 1];
            --at;
        }
        out[at] = &m;
        ++n;
    }
    return n;
}

const VsmMethod* choose_vsm_method(const VsmList& list, const VoiceFormat* forced) {
    const VsmMethod* candidates[kMaxVsmMethods];
    return vsm_candidates(list, forced, candidates) > 0 ? candidates[0] : nullptr;
}

void vsm_command(const VsmMethod& method, char* out, size_t size) {
    std::snprintf(out, size, "AT+VSM=%u,8000,%u,%u", method.number, method.sds, method.sel);
}

void describe_vsm_list(const VsmList& list, char* out, size_t size) {
    if (size == 0) return;
    out[0] = '\0';
    if (list.count == 0) {
        std::snprintf(out, size, "no method");
        return;
    }
    size_t used = 0;
    for (int i = 0; i < list.count && used < size; ++i) {
        const VsmMethod& m = list.methods[i];
        int n = std::snprintf(out + used, size - used, "%s%u \"%s\" %u bits%s", i ? ", " : "",
                              m.number, m.name, m.bits, m.rate_8000 ? "" : " (not at 8000 Hz)");
        if (n < 0) break;
        used += size_t(n);
    }
}
