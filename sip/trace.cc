#include "sip/trace.h"

#include "platform/printable.h"

#include <strings.h>

#include <cstring>
#include <iostream>

namespace sip_line {

std::string printable_text(const char* p, size_t n, size_t max) {
    std::string out;
    size_t take = n < max ? n : max;
    out.reserve(take + 3);
    for (size_t i = 0; i < take; ++i) out += printable(p[i]);
    if (n > max) out += "...";
    return out;
}

namespace {

// The value of the first CSeq header's method, or "": the word after the
// number. Only the headers before the blank line are looked at.
std::string cseq_method(const char* p, size_t n) {
    static const char kName[] = "\ncseq:";
    for (size_t i = 0; i + sizeof kName - 1 < n; ++i) {
        if (p[i] == '\n' && i + 1 < n && (p[i + 1] == '\r' || p[i + 1] == '\n')) break;
        if (strncasecmp(p + i, kName, sizeof kName - 1) != 0) continue;
        size_t j = i + sizeof kName - 1;
        while (j < n && (p[j] == ' ' || p[j] == '\t')) ++j;
        while (j < n && p[j] >= '0' && p[j] <= '9') ++j;
        while (j < n && (p[j] == ' ' || p[j] == '\t')) ++j;
        size_t k = j;
        while (k < n && p[k] > ' ' && p[k] < 0x7F && k - j < 20) ++k;
        return std::string(p + j, k - j);
    }
    return "";
}

}  // namespace

Summary summarize(const uint8_t* packet, size_t len) {
    const char* p = reinterpret_cast<const char*>(packet);
    Summary s;
    size_t line = 0;
    while (line < len && p[line] != '\r' && p[line] != '\n') ++line;
    std::string method = cseq_method(p, len);
    static const char kVersion[] = "SIP/2.0 ";
    if (line >= sizeof kVersion - 1 && std::memcmp(p, kVersion, sizeof kVersion - 1) == 0) {
        size_t skip = sizeof kVersion - 1;
        s.request = false;
        for (size_t i = skip; i < skip + 3 && i < line && p[i] >= '0' && p[i] <= '9'; ++i)
            s.status = s.status * 10 + unsigned(p[i] - '0');
        s.method = printable_text(method.data(), method.size());
        s.text = printable_text(p + skip, line - skip);
        if (!method.empty()) s.text += " (" + s.method + ")";
        return s;
    }
    // "METHOD URI SIP/2.0": the version is left out.
    size_t end = line;
    static const char kTail[] = " SIP/2.0";
    if (end >= sizeof kTail - 1 &&
        std::memcmp(p + end - (sizeof kTail - 1), kTail, sizeof kTail - 1) == 0)
        end -= sizeof kTail - 1;
    size_t word = 0;
    while (word < end && p[word] != ' ') ++word;
    s.method = printable_text(p, word);
    s.text = printable_text(p, end);
    return s;
}

void trace_line(bool sent, const std::string& text) {
    std::cout << (sent ? "sending: " : "got: ") << text << std::endl;
}

}  // namespace sip_line
