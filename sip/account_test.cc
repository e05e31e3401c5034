// The SIP account file: what it accepts, what it refuses and why, and the
// private file's rules (shared with the remote code's file).
#include "sip/account.h"

#include "tests/support/pty_peer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using sip_line::Account;
using sip_line::parse_account;

TEST(Account, TheSmallestFileIsOneListenLineAndTakesBothCodecs) {
    Account a;
    ASSERT_EQ(parse_account("listen=127.0.0.1:5070", &a), "");
    EXPECT_EQ(a.listen, "127.0.0.1:5070");
    EXPECT_TRUE(a.registrar.empty());
    ASSERT_EQ(a.codecs.size(), 2u);
    EXPECT_STREQ(a.codecs[0]->name, "PCMU");
    EXPECT_EQ(a.expires, 600u);
}

TEST(Account, EveryKeyIsRead) {
    Account a;
    ASSERT_EQ(parse_account("# the office line\n"
                            " listen = 0.0.0.0:5060 \n\n"
                            "registrar=pbx.example:5080\n"
                            "user=office\npassword=p=ss w0rd\n"
                            "display_name=The Office\n"
                            "codecs=PCMA\nrtp_ports=20000-20010\nexpires=120\n",
                            &a),
              "");
    EXPECT_EQ(a.registrar, "sip:pbx.example:5080");
    EXPECT_EQ(a.domain, "pbx.example");
    EXPECT_EQ(a.password, "p=ss w0rd");
    EXPECT_EQ(a.display_name, "The Office");
    ASSERT_EQ(a.codecs.size(), 1u);
    EXPECT_STREQ(a.codecs[0]->name, "PCMA");
    EXPECT_EQ(a.rtp_port_min, 20000);
    EXPECT_EQ(a.rtp_port_max, 20010);
    EXPECT_EQ(a.expires, 120u);
    ASSERT_EQ(parse_account(
                  "domain=home.example\nlisten=[::1]:5070\nregistrar=sip:10.0.0.1\nuser=a\n", &a),
              "");
    EXPECT_EQ(a.domain, "home.example");
}

struct Refused {
    const char* name;
    const char* text;
    const char* why;
};

class AccountRefusals : public ::testing::TestWithParam<Refused> {};

TEST_P(AccountRefusals, SaysWhy) {
    Account a;
    EXPECT_EQ(parse_account(GetParam().text, &a), GetParam().why);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, AccountRefusals,
    ::testing::Values(
        Refused{"empty", "", "no listen=HOST:PORT line"},
        Refused{"no_equals", "listen=127.0.0.1:5070\nuser alice", "line 2: no '=' in it"},
        Refused{"unknown_key", "listen=127.0.0.1:5070\nproxy=x", "line 2: unknown key 'proxy'"},
        Refused{"twice", "listen=127.0.0.1:5070\nlisten=127.0.0.1:5071",
                "line 2: listen is given twice"},
        Refused{"bad_listen", "listen=localhost",
                "line 1: listen: it must be HOST:PORT, an IP address and a port"},
        Refused{"registrar_without_user", "listen=127.0.0.1:5070\nregistrar=sip:pbx",
                "a registrar needs a user= line"},
        Refused{"registrar_with_user", "listen=127.0.0.1:5070\nregistrar=sip:bob@pbx",
                "line 2: registrar: it must be sip:HOST or sip:HOST:PORT"},
        Refused{"header_in_user", "listen=127.0.0.1:5070\nuser=a>\r",
                "line 2: user: letters, digits and -_.!~*'()&=+$,;?/ only"},
        Refused{"quote_in_name", "listen=127.0.0.1:5070\ndisplay_name=a\"b",
                "line 2: display_name: one short line, no \" or \\"},
        Refused{"unknown_codec", "listen=127.0.0.1:5070\ncodecs=PCMU,G729",
                "line 2: codecs: 'G729' is not one of PCMU, PCMA"},
        Refused{"codec_twice", "listen=127.0.0.1:5070\ncodecs=PCMU,pcmu",
                "line 2: codecs: pcmu is named twice"},
        Refused{
            "ports_backwards", "listen=127.0.0.1:5070\nrtp_ports=20010-20000",
            "line 2: rtp_ports: it must be MIN-MAX, two ports from 1024 to 65535, MIN below MAX"},
        Refused{"short_expiry", "listen=127.0.0.1:5070\nexpires=5",
                "line 2: expires: seconds, from 60 to 86400"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Account, TheFileIsReadOnlyWhenNoOneElseMayReadIt) {
    testsupport::TempDir dir;
    std::string path = dir.file("account");
    testsupport::write_file(path, "listen=127.0.0.1:5070\nuser=alice\npassword=s3cret\n");
    Account a;
    {
        chmod(path.c_str(), 0644);
        testsupport::CaptureCout console;
        EXPECT_FALSE(sip_line::read_account(path.c_str(), &a));
        EXPECT_EQ(console.text(),
                  "The SIP account file " + path +
                      " is refused (mode 0644: others may read it; chmod 600 it)\n");
    }
    chmod(path.c_str(), 0600);
    EXPECT_TRUE(sip_line::read_account(path.c_str(), &a));
    EXPECT_EQ(a.password, "s3cret");
    std::string link = dir.file("link");
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    testsupport::CaptureCout console;
    EXPECT_FALSE(sip_line::read_account(link.c_str(), &a));
    EXPECT_NE(console.text().find("(it is a link)"), std::string::npos);
    EXPECT_EQ(console.text().find("s3cret"), std::string::npos);
}

}  // namespace
