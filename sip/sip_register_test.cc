// Registration against SIPp as the registrar: a REGISTER challenged with
// digest authentication and answered with the account's password, its
// refresh before it expires, a wrong password, a registrar that never
// answers.
#include "sip/sip_test_rig.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace siptest;
using sip_line::Line;
using testsupport::free_udp_port;
using testsupport::Sipp;

namespace {

std::string reply(const std::string& status, const std::string& extra) {
    return "<send><![CDATA[\nSIP/2.0 " + status +
           "\n[last_Via:]\n[last_From:]\n[last_To:];tag=reg[call_number]\n[last_Call-ID:]\n"
           "[last_CSeq:]\n" +
           extra + "Content-Length: 0\n\n]]></send>\n";
}

// A registrar that challenges the first REGISTER, checks the answer with
// the password it knows, and accepts it for as long as it asked; then it
// expects the refresh within expires seconds and accepts that too. A wrong
// answer gets 403.
std::string registrar(const std::string& password, unsigned expires) {
    std::string ok = reply("200 OK", "[last_Contact:]\n");
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"registrar\">\n"
           "<recv request=\"REGISTER\"/>\n" +
           reply("401 Unauthorized",
                 "WWW-Authenticate: Digest realm=\"answer.test\", nonce=\"4736a5fb210812c\", "
                 "algorithm=MD5\n") +
           "<recv request=\"REGISTER\" check_it=\"true\"><action>"
           "<verifyauth assign_to=\"good\" username=\"alice\" password=\"" +
           password +
           "\"/>"
           "</action></recv>\n"
           "<nop test=\"good\" next=\"accept\"/>\n" +
           reply("403 Forbidden", "") + "<nop next=\"end\"/>\n<label id=\"accept\"/>\n" + ok +
           "<recv request=\"REGISTER\" timeout=\"" + std::to_string(expires * 1000 + 3000) +
           "\"/>\n" + ok + "<label id=\"end\"/>\n</scenario>\n";
}

sip_line::Account account_for(uint16_t registrar_port, const std::string& password,
                              uint32_t expires = 60) {
    sip_line::Account a = test_account();
    a.registrar = "sip:127.0.0.1:" + std::to_string(registrar_port);
    a.domain = "answer.test";
    a.user = "alice";
    a.password = password;
    a.expires = expires;  // a file says 60 at least; a short one shows the refresh
    return a;
}

TEST(SipRegister, AChallengedRegisterIsAnsweredWithTheDigestAndRefreshedBeforeItExpires) {
    SKIP_WITHOUT_SIPP();
    testsupport::TempDir dir;
    uint16_t port = free_udp_port();
    Sipp sipp(dir.path(), registrar("s3cret", 2));
    sipp.start({"-p", std::to_string(port)});
    Line line(account_for(port, "s3cret", 2));
    testsupport::CaptureCout console;
    ASSERT_TRUE(line.start()) << console.text() << sipp.report();
    // The line goes on waiting for calls; the refresh comes meanwhile.
    sip_line::CallerInfo caller;
    EXPECT_FALSE(line.wait_for_call(&caller, 3500));
    EXPECT_EQ(sipp.wait(std::chrono::seconds(5)), 0) << sipp.report() << console.text();
    std::string trace = console.text();
    for (const char* text :
         {"sending: REGISTER sip:127.0.0.1:", "got: 401 Unauthorized (REGISTER)",
          "got: 200 OK (REGISTER)", "Registered as sip:alice@answer.test with sip:127.0.0.1:"})
        EXPECT_NE(trace.find(text), std::string::npos) << text << " not in\n" << trace;
    EXPECT_EQ(trace.find("s3cret"), std::string::npos);
}

TEST(SipRegister, AWrongPasswordFailsTheStartWithTheRegistrarsAnswer) {
    SKIP_WITHOUT_SIPP();
    testsupport::TempDir dir;
    uint16_t port = free_udp_port();
    Sipp sipp(dir.path(), registrar("s3cret", 60));
    sipp.start({"-p", std::to_string(port)});
    Line line(account_for(port, "wrong"));
    testsupport::CaptureCout console;
    EXPECT_FALSE(line.start());
    EXPECT_NE(console.text().find("SIP registration with sip:127.0.0.1:" + std::to_string(port) +
                                  " failed: 403 Forbidden"),
              std::string::npos)
        << console.text();
}

TEST(SipRegister, ARegistrarThatNeverAnswersIsGivenUpWithinItsBound) {
    // A socket that takes the REGISTERs and answers none (and so sends no
    // ICMP error either).
    int silent = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
    Line line(account_for(ntohs(a.sin_port), "s3cret"));
    testsupport::CaptureCout console;
    auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(line.start());
    auto took = std::chrono::steady_clock::now() - began;
    close(silent);
    EXPECT_LT(took, std::chrono::milliseconds(sip_line::kRegisterWaitMillis + 3000));
    std::string trace = console.text();
    EXPECT_NE(trace.find("failed: no answer from the registrar"), std::string::npos) << trace;
    // The library tried again meanwhile.
    size_t sent = 0;
    for (size_t at = trace.find("sending: REGISTER"); at != std::string::npos;
         at = trace.find("sending: REGISTER", at + 1))
        ++sent;
    EXPECT_GE(sent, 3u) << trace;
}

}  // namespace
