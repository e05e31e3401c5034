#include "sip/account.h"

#include "platform/private_file.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "sip/libre.h"

namespace sip_line {
namespace {

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

bool printable(const std::string& s, const char* also_refused) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F || std::strchr(also_refused, c)) return false;
    return true;
}

// The characters of a SIP URI's user part (RFC 3261 "user"), but '%'.
bool user_text(const std::string& s) {
    static const char kMarks[] = "-_.!~*'()&=+$,;?/";
    if (s.empty() || s.size() > 128) return false;
    for (unsigned char c : s)
        if (!std::isalnum(c) && !std::strchr(kMarks, c)) return false;
    return true;
}

bool number(const std::string& s, unsigned long lo, unsigned long hi, unsigned long* out) {
    if (s.empty() || s.size() > 6 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *out = std::strtoul(s.c_str(), nullptr, 10);
    return *out >= lo && *out <= hi;
}

std::string set_codecs(const std::string& value, Account* a) {
    a->codecs.clear();
    size_t from = 0;
    while (from <= value.size()) {
        size_t comma = value.find(',', from);
        std::string name = trim(value.substr(from, comma - from));
        const Codec* c = find_codec(name);
        if (!c)
            return "codecs: " + (name.empty() ? std::string("an empty name") : "'" + name + "'") +
                   " is not one of PCMU, PCMA";
        for (const Codec* have : a->codecs)
            if (have == c) return "codecs: " + name + " is named twice";
        a->codecs.push_back(c);
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    return "";
}

std::string set_ports(const std::string& value, Account* a) {
    size_t dash = value.find('-');
    unsigned long lo, hi;
    if (dash == std::string::npos || !number(trim(value.substr(0, dash)), 1024, 65534, &lo) ||
        !number(trim(value.substr(dash + 1)), 1024, 65535, &hi) || hi < lo + 1)
        return "rtp_ports: it must be MIN-MAX, two ports from 1024 to 65535, MIN below MAX";
    a->rtp_port_min = uint16_t(lo);
    a->rtp_port_max = uint16_t(hi);
    return "";
}

std::string set_registrar(const std::string& value, Account* a) {
    std::string uri = value.compare(0, 4, "sip:") == 0 ? value : "sip:" + value;
    struct pl pl;
    pl_set_str(&pl, uri.c_str());
    struct uri parsed;
    if (!printable(uri, " <>\"") || uri.size() > 256 || uri_decode(&parsed, &pl) != 0 ||
        !pl_isset(&parsed.host) || pl_isset(&parsed.user))
        return "registrar: it must be sip:HOST or sip:HOST:PORT";
    a->registrar = uri;
    if (a->domain.empty()) a->domain.assign(parsed.host.p, parsed.host.l);
    return "";
}

std::string set_value(const std::string& key, const std::string& value, Account* a) {
    unsigned long n;
    if (key == "listen") {
        struct sa addr;
        if (sa_decode(&addr, value.c_str(), value.size()) != 0)
            return "listen: it must be HOST:PORT, an IP address and a port";
        a->listen = value;
    } else if (key == "registrar") {
        return set_registrar(value, a);
    } else if (key == "user") {
        if (!user_text(value)) return "user: letters, digits and -_.!~*'()&=+$,;?/ only";
        a->user = value;
    } else if (key == "password") {
        if (value.size() > 256 || !printable(value, "")) return "password: one line of text";
        a->password = value;
    } else if (key == "domain") {
        if (value.empty() || value.size() > 253 || !printable(value, " <>\"@:;/?"))
            return "domain: a host name";
        a->domain = value;
    } else if (key == "display_name") {
        if (value.size() > 64 || !printable(value, "\"\\"))
            return "display_name: one short line, no \" or \\";
        a->display_name = value;
    } else if (key == "codecs") {
        return set_codecs(value, a);
    } else if (key == "rtp_ports") {
        return set_ports(value, a);
    } else if (key == "expires") {
        if (!number(value, 60, 86400, &n)) return "expires: seconds, from 60 to 86400";
        a->expires = uint32_t(n);
    } else {
        return "unknown key '" + (printable(key, "") ? key.substr(0, 40) : "?") + "'";
    }
    return "";
}

}  // namespace

std::string parse_account(const std::string& text, Account* account) {
    *account = Account();
    std::vector<std::string> seen;
    size_t from = 0, line_number = 0;
    std::string domain_given;
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        std::string line = trim(text.substr(from, end - from));
        from = end + 1;
        ++line_number;
        if (line.empty() || line[0] == '#') continue;
        std::string where = "line " + std::to_string(line_number) + ": ";
        size_t eq = line.find('=');
        if (eq == std::string::npos) return where + "no '=' in it";
        std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
        for (const std::string& k : seen)
            if (k == key) return where + key + " is given twice";
        seen.push_back(key);
        if (key == "domain") domain_given = value;
        std::string why = set_value(key, value, account);
        if (!why.empty()) return where + why;
    }
    if (!domain_given.empty()) account->domain = domain_given;
    if (account->listen.empty()) return "no listen=HOST:PORT line";
    if (!account->registrar.empty() && account->user.empty())
        return "a registrar needs a user= line";
    if (account->codecs.empty())
        for (size_t i = 0; i < kCodecCount; ++i) account->codecs.push_back(&kCodecs[i]);
    return "";
}

bool read_account(const char* path, Account* account) {
    std::string why;
    int fd = platform::open_private_file(path, &why);
    std::string text;
    if (fd >= 0) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() <= kMaxAccountFileBytes)
            text.append(buf, size_t(n));
        if (n < 0)
            why = std::strerror(errno);
        else if (text.size() > kMaxAccountFileBytes)
            why = "longer than " + std::to_string(kMaxAccountFileBytes) + " bytes";
        std::memset(buf, 0, sizeof buf);
        ::close(fd);
    }
    if (why.empty()) why = parse_account(text, account);
    std::fill(text.begin(), text.end(), '\0');
    if (why.empty()) return true;
    std::cout << "The SIP account file " << path << " is refused (" << why << ")" << std::endl;
    return false;
}

}  // namespace sip_line
