// The definition text of a port ("COM3:24,n,8,1") and port names.
#include "platform/comm.h"
#include "platform/comm_port.h"
#include "platform/line_rates.h"

#include <cstring>

namespace platform {

bool parse_port_name(const char* name, int* number) {
    if (std::strncmp(name, "COM", 3) != 0) return false;
    const char* d = name + 3;
    if (*d < '1' || *d > '9') return false;
    int n = 0;
    for (; *d; ++d) {
        if (*d < '0' || *d > '9' || n > 99) return false;
        n = n * 10 + (*d - '0');
    }
    *number = n;
    return true;
}

}  // namespace platform

namespace {

// The rate field, up to the comma: a rate of the table, by its bit/s or its
// short form. Returns the row, or null.
const platform::LineRate* parse_rate(const char* s, size_t len) {
    if (len == 0 || len > 6) return nullptr;
    unsigned bits = 0;
    for (size_t i = 0; i < len; ++i) {
        if (s[i] < '0' || s[i] > '9') return nullptr;
        bits = bits * 10 + unsigned(s[i] - '0');
    }
    for (const platform::LineRate& r : platform::kLineRates) {
        if (r.short_form && std::strlen(r.short_form) == len &&
            std::memcmp(r.short_form, s, len) == 0)
            return &r;
        if (r.bits == bits && s[0] != '0') return &r;
    }
    return nullptr;
}

bool parse_parity(char c, uint8_t* parity) {
    static const struct {
        char letter;
        uint8_t code;
    } kParities[] = {{'n', NOPARITY},
                     {'e', EVENPARITY},
                     {'o', ODDPARITY},
                     {'m', MARKPARITY},
                     {'s', SPACEPARITY}};
    char lower = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    for (const auto& p : kParities) {
        if (p.letter == lower) {
            *parity = p.code;
            return true;
        }
    }
    return false;
}

bool parse_stop_bits(const char* s, uint8_t* stop) {
    static const struct {
        const char* text;
        uint8_t code;
    } kStops[] = {{"1", ONESTOPBIT}, {"1.5", ONE5STOPBITS}, {"2", TWOSTOPBITS}};
    for (const auto& k : kStops) {
        if (std::strcmp(s, k.text) == 0) {
            *stop = k.code;
            return true;
        }
    }
    return false;
}

}  // namespace

int BuildCommDCB(const char* def, DCB* dcb) {
    if (!def || !dcb) return kCommBadDefinition;
    const char* s = def;
    if (std::strncmp(s, "COM", 3) == 0) {
        const char* colon = std::strchr(s, ':');
        if (!colon) return kCommBadDefinition;
        char name[16];
        size_t len = size_t(colon - s);
        if (len >= sizeof name) return kCommBadDefinition;
        std::memcpy(name, s, len);
        name[len] = '\0';
        int number;
        if (!platform::parse_port_name(name, &number)) return kCommBadDefinition;
        s = colon + 1;
    }
    const char* comma = std::strchr(s, ',');
    if (!comma) return kCommBadDefinition;
    const platform::LineRate* rate = parse_rate(s, size_t(comma - s));
    if (!rate) return kCommBadDefinition;
    s = comma + 1;

    uint8_t parity;
    if (!parse_parity(s[0], &parity) || s[1] != ',') return kCommBadDefinition;
    s += 2;
    if (*s < '5' || *s > '8' || s[1] != ',') return kCommBadDefinition;
    uint8_t byte_size = uint8_t(*s - '0');
    s += 2;
    uint8_t stop;
    if (!parse_stop_bits(s, &stop)) return kCommBadDefinition;

    *dcb = DCB();
    // A rate beyond the field's reach is named by its code.
    dcb->BaudRate = rate->bits <= 0xFFFF ? uint16_t(rate->bits) : rate->code;
    dcb->Parity = parity;
    dcb->ByteSize = byte_size;
    dcb->StopBits = stop;
    return 0;
}
