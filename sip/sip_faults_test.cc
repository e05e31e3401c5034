// A SIP line's callers who do not follow the happy path, and peers that
// send what they should not: a CANCEL while it rings, a second caller
// meanwhile, an offer without our codecs, a hang-up during the greeting,
// keys in SIP INFO, a BYE for another call, garbage on the SIP port.
#include "sip/sip_test_rig.h"

using namespace siptest;
using sip_line::CallerInfo;
using sip_line::Line;
using sip_line::PlayEnd;
using sip_line::RecordEnd;
using testsupport::free_udp_port;
using testsupport::Sipp;
using testsupport::write_file;

namespace {

// A bound on every recording here, so that a caller that never sends its
// key or its BYE cannot hold the test.
constexpr uint64_t kTenSeconds = 80000;

const char kFrom[] = "<sip:5551234@[local_ip]:[local_port]>";

// A request of the caller's own making, in a fixed transaction (branch) so
// that its CANCEL and ACK can name it.
std::string send(const std::string& method, const std::string& branch, const std::string& cseq,
                 const std::string& extra = "", const std::string& body = "",
                 const std::string& call_id = "[call_id]", bool to_tag = false) {
    return "<send><![CDATA[\n" + method +
           " sip:answer@[remote_ip]:[remote_port] SIP/2.0\n"
           "Via: SIP/2.0/UDP [local_ip]:[local_port];branch=z9hG4bK-" +
           branch +
           "-[pid]\n"
           "From: " +
           std::string(kFrom) +
           ";tag=[call_number]\n"
           "To: <sip:answer@[remote_ip]:[remote_port]>" +
           (to_tag ? "[peer_tag_param]" : "") +
           "\n"
           "Call-ID: " +
           call_id +
           "\n"
           "CSeq: " +
           cseq +
           "\n"
           "Contact: <sip:caller@[local_ip]:[local_port]>\n"
           "Max-Forwards: 70\n" +
           extra + "Content-Length: [len]\n\n" + body + "]]></send>\n";
}

std::string scenario(const std::string& steps) {
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"t\">\n" + steps +
           "</scenario>\n";
}

std::string sdp_header() { return "Content-Type: application/sdp\n"; }

std::vector<std::string> sipp_args(const Line& line) {
    return {"-p", std::to_string(free_udp_port()), "-mp", std::to_string(free_udp_port()),
            line.local_address()};
}

TEST(SipFaults, ACancelWhileRingingIsACallNotAnsweredAndASecondCallerMeanwhileIsBusy) {
    SKIP_WITHOUT_SIPP();
    testsupport::TempDir first_dir, second_dir;
    Ear ear;
    std::string offer = offer_sdp({"0 PCMU/8000"}, ear.port());
    Sipp first(first_dir.path(),
               scenario(send("INVITE", "inv", "1 INVITE", sdp_header(), offer) +
                        "<recv response=\"100\" optional=\"true\"/>\n<recv response=\"180\"/>\n"
                        "<pause milliseconds=\"1500\"/>\n" +
                        send("CANCEL", "inv", "1 CANCEL") +
                        "<recv response=\"200\"/>\n<recv response=\"487\"/>\n" +
                        send("ACK", "inv", "1 ACK", "", "", "[call_id]", true)));
    Sipp second(second_dir.path(),
                scenario(send("INVITE", "busy", "1 INVITE", sdp_header(), offer) +
                         "<recv response=\"100\" optional=\"true\"/>\n<recv response=\"486\"/>\n" +
                         send("ACK", "busy", "1 ACK", "", "", "[call_id]", true)));
    Line line(test_account());
    testsupport::CaptureCout console;
    ASSERT_TRUE(line.start());
    first.start(sipp_args(line));
    CallerInfo caller;
    ASSERT_TRUE(line.wait_for_call(&caller, 10000)) << first.report();
    second.start(sipp_args(line));
    auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(line.ring(3));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    EXPECT_TRUE(line.caller_gone());
    line.hang_up();
    EXPECT_EQ(first.wait(), 0) << first.report() << console.text();
    EXPECT_EQ(second.wait(), 0) << second.report() << console.text();
    std::string trace = console.text();
    for (const char* text : {"sending: 486 Busy Here (INVITE)",
                             "got: CANCEL sip:", "sending: 487 Request Terminated (INVITE)",
                             "The caller hung up before the answer"})
        EXPECT_NE(trace.find(text), std::string::npos) << text << " not in\n" << trace;
    EXPECT_EQ(trace.find("sending: 200 OK (INVITE)"), std::string::npos) << trace;
    EXPECT_TRUE(ear.packets().empty());
}

struct Offer {
    const char* name;
    std::string extra, body;
    const char* why;
};

class SipOffers : public ::testing::TestWithParam<Offer> {};

TEST_P(SipOffers, AnOfferWeCannotTakeGets488AndTheLineWaitsOn) {
    SKIP_WITHOUT_SIPP();
    const Offer& offer = GetParam();
    testsupport::TempDir dir;
    Sipp sipp(dir.path(),
              scenario(send("INVITE", "inv", "1 INVITE", offer.extra, offer.body) +
                       "<recv response=\"100\" optional=\"true\"/>\n<recv response=\"488\"/>\n" +
                       send("ACK", "inv", "1 ACK", "", "", "[call_id]", true)));
    Line line(test_account());
    testsupport::CaptureCout console;
    ASSERT_TRUE(line.start());
    sipp.start(sipp_args(line));
    CallerInfo caller;
    EXPECT_FALSE(line.wait_for_call(&caller, 2500));
    EXPECT_EQ(sipp.wait(), 0) << sipp.report() << console.text();
    std::string trace = console.text();
    EXPECT_NE(trace.find(std::string("A call refused: ") + offer.why), std::string::npos) << trace;
    EXPECT_NE(trace.find("sending: 488 Not Acceptable Here (INVITE)"), std::string::npos) << trace;
}

INSTANTIATE_TEST_SUITE_P(
    Offers, SipOffers,
    ::testing::Values(Offer{"none_of_our_codecs", sdp_header(), offer_sdp({"18 G729/8000"}, 40000),
                            "the offer names none of our codecs (PCMU, PCMA)"},
                      Offer{"no_offer", "", "", "no SDP offer in the INVITE"},
                      Offer{"no_port", sdp_header(), offer_sdp({"0 PCMU/8000"}, 0),
                            "no RTP/AVP audio stream in the offer"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SipFaults, ACallerWhoHangsUpDuringTheGreetingEndsItAndTheRecording) {
    SKIP_WITHOUT_SIPP();
    testsupport::TempDir dir;
    write_file(dir.file("greet1.msg"), doubled(voice_bytes(8000 * 5, 4)));
    Ear ear;
    Line line(test_account());
    testsupport::CaptureCout console;
    ASSERT_TRUE(line.start());
    Sipp sipp(dir.path(), caller_scenario(offer_sdp({"0 PCMU/8000"}, ear.port()),
                                          "<pause milliseconds=\"600\"/>\n" + caller_bye()));
    sipp.start(sipp_args(line));
    CallerInfo caller;
    ASSERT_TRUE(line.wait_for_call(&caller, 10000)) << sipp.report();
    ASSERT_TRUE(line.ring(0));
    ASSERT_TRUE(line.answer());
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(line.play(dir.file("greet1.msg").c_str(), false), PlayEnd::caller_gone);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
    EXPECT_EQ(line.record(dir.file("test.msg").c_str(), kTenSeconds).end, RecordEnd::caller_gone);
    line.hang_up();
    EXPECT_EQ(sipp.wait(), 0) << sipp.report() << console.text();
    EXPECT_EQ(console.text().find("sending: BYE"), std::string::npos) << console.text();
}

TEST(SipFaults, KeysInSipInfoAndGarbageOnThePortAndAByeForAnotherCall) {
    SKIP_WITHOUT_SIPP();
    testsupport::TempDir dir;
    Ear ear;
    Line line(test_account());
    testsupport::CaptureCout console;
    ASSERT_TRUE(line.start());
    std::string steps =
        "<pause milliseconds=\"300\"/>\n" +
        send("INFO", "odd", "2 INFO", "Content-Type: text/plain\n", "hello\n", "[call_id]", true) +
        "<recv response=\"415\"/>\n<pause milliseconds=\"300\"/>\n" +
        send("INFO", "key", "3 INFO", "Content-Type: application/dtmf-relay\n",
             "Signal=7\nDuration=160\n", "[call_id]", true) +
        "<recv response=\"200\"/>\n" + await_bye();
    Sipp sipp(dir.path(), caller_scenario(offer_sdp({"0 PCMU/8000"}, ear.port()), steps));
    sipp.start(sipp_args(line));
    CallerInfo caller;
    ASSERT_TRUE(line.wait_for_call(&caller, 10000)) << sipp.report();
    ASSERT_TRUE(line.ring(0));
    ASSERT_TRUE(line.answer());
    // Garbage meanwhile: noise, a message cut short, one with escape codes.
    uint16_t port =
        uint16_t(std::stoi(line.local_address().substr(line.local_address().rfind(':') + 1)));
    send_datagram("127.0.0.1", port, std::string("\x01\x02garbage\xff\r\n\r\n", 14));
    send_datagram("127.0.0.1", port, "INVITE sip:x SIP/2.0\r\nVia: nonsense\r\n\r\n");
    send_datagram("127.0.0.1", port,
                  "OPTIONS sip:\x1b[2Jrude@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP "
                  "127.0.0.1:9;branch=z9hG4bKx\r\n"
                  "From: <sip:a@b>;tag=1\r\nTo: <sip:c@d>\r\nCall-ID: rude\r\nCSeq: 1 OPTIONS\r\n"
                  "Content-Length: 0\r\n\r\n");
    send_datagram(
        "127.0.0.1", port,
        "BYE sip:answer@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bKy\r\n"
        "From: <sip:a@b>;tag=1\r\nTo: <sip:c@d>;tag=2\r\nCall-ID: another-call\r\n"
        "CSeq: 5 BYE\r\nContent-Length: 0\r\n\r\n");
    sip_line::RecordResult r = line.record(dir.file("test.msg").c_str(), kTenSeconds);
    EXPECT_EQ(r.end, RecordEnd::key);
    EXPECT_EQ(r.key, '7');
    line.hang_up();
    EXPECT_EQ(sipp.wait(), 0) << sipp.report() << console.text();
    std::string trace = console.text();
    for (const char* text :
         {"sending: 481 Call Does Not Exist (BYE)", "sending: 415 Unsupported Media Type (INFO)",
          "got: key 7 (INFO)", "got: OPTIONS sip:?[2Jrude@127.0.0.1"})
        EXPECT_NE(trace.find(text), std::string::npos) << text << " not in\n" << trace;
    EXPECT_EQ(trace.find('\x1b'), std::string::npos);
}

}  // namespace
