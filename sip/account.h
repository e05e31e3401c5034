// The SIP account: the file that says where and as whom the SIP line takes
// its calls (--sip-account FILE). It holds a password, so it is read only
// when no one but its owner may read it (platform/private_file.h), and it is
// never given on the command line, where every user of the machine sees it.
//
// One "key=value" a line; blank lines and lines starting with '#' are
// skipped; spaces around the key and the value are dropped. The keys:
//   listen=HOST:PORT    the address and UDP port to take calls on (needed):
//                       127.0.0.1:5070, 0.0.0.0:5060, [::1]:5070; port 0
//                       takes any free port (the console names it)
//   registrar=URI       where to register (sip:HOST[:PORT], or HOST[:PORT]);
//                       without it the line only listens, for a router or a
//                       gateway that sends its calls to the address
//   user=NAME           the account's user (needed with a registrar)
//   password=SECRET     its password, for the registrar's digest challenge
//   domain=HOST         the account's domain, when it is not the registrar's
//   display_name=TEXT   the name shown with our address
//   codecs=PCMU,PCMA    the codecs to offer, the preferred first (default both)
//   rtp_ports=MIN-MAX   the UDP ports for the voice (default 16384-16482)
//   expires=SECONDS     how long a registration lasts (default 600; 60 to 86400)
// The smallest file is the one line "listen=127.0.0.1:5070".
//
// Failure contract: a file that is refused (not private, unreadable, too
// long, a line without '=', a key unknown, a value out of its form, a key
// given twice, a needed key missing) gives one console line naming the file
// and why, and false. The password is never printed.
#pragma once

#include "sip/codec.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sip_line {

struct Account {
    std::string listen;     // as written: "127.0.0.1:5070"
    std::string registrar;  // "sip:HOST[:PORT]", or empty: listen only
    std::string user;
    std::string password;
    std::string domain;  // the registrar's host unless given
    std::string display_name;
    std::vector<const Codec*> codecs;  // the preferred first, never empty
    uint16_t rtp_port_min = 16384;
    uint16_t rtp_port_max = 16482;
    uint32_t expires = 600;
};

constexpr size_t kMaxAccountFileBytes = 16384;

// Reads the account at path into *account. False (after one console line)
// when the file is refused.
bool read_account(const char* path, Account* account);

// The same checks on the file's text, for the tests and for read_account:
// "" when it is a valid account, else why not.
std::string parse_account(const std::string& text, Account* account);

}  // namespace sip_line
