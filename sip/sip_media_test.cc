// The caller's voice as the network brings it: packets lost, swapped, sent
// twice, late by 60 ms, and packets from an address that is not the
// caller's. SIPp plays a capture the test writes; the message must be the
// voice in order, each lost packet's place filled with the codec's silence.
#include "sip/sip_test_rig.h"

#include <set>

using namespace siptest;
using sip_line::CallerInfo;
using sip_line::Line;
using sip_line::RecordEnd;
using testsupport::read_file;
using testsupport::write_file;

namespace {

constexpr int kPackets = 100;
constexpr uint16_t kFirstSeq = 65500;  // the count wraps during the call
constexpr uint32_t kFirstTimestamp = 4294960000u;
constexpr uint32_t kSsrc = 0x51a1e;

TEST(SipMedia, LostSwappedDoubledAndLatePacketsAreRecordedInOrderAndForeignOnesDropped) {
    SKIP_WITHOUT_SIPP();
    testsupport::TempDir dir;
    std::string voice = voice_bytes(kPackets * 160, 3);
    const std::set<int> lost = {10, 11, 50};
    std::vector<std::pair<unsigned, std::string>> sent;
    for (int i = 0; i < kPackets; ++i) {
        if (lost.count(i)) continue;
        unsigned at = 300 + 20 * i;
        if (i == 20) at += 25;  // after 21
        if (i == 60) at += 65;  // 60 ms behind: after 61, 62 and 63
        std::string rtp = rtp_packet(0, uint16_t(kFirstSeq + i), kFirstTimestamp + 160u * i, kSsrc,
                                     voice.substr(size_t(i) * 160, 160), i == 0);
        sent.push_back({at, rtp});
        if (i == 30) sent.push_back({at + 5, rtp});
    }
    std::stable_sort(sent.begin(), sent.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    write_file(dir.file("voice.pcap"), rtp_capture(sent));

    Ear ear;
    Line line(test_account({"PCMU"}));
    testsupport::CaptureCout console;
    ASSERT_TRUE(line.start());
    std::string after_ack =
        capture_step("voice.pcap") + "<pause milliseconds=\"2800\"/>\n" + caller_bye();
    testsupport::Sipp sipp(
        dir.path(),
        caller_scenario(offer_sdp({"0 PCMU/8000", "101 telephone-event/8000"}, ear.port()),
                        after_ack));
    sipp.start({"-p", std::to_string(testsupport::free_udp_port()), "-mp",
                std::to_string(testsupport::free_udp_port()), line.local_address()});
    PlayedCapture voice_played(ear, dir.file("voice.pcap"), std::chrono::milliseconds(0));
    CallerInfo caller;
    ASSERT_TRUE(line.wait_for_call(&caller, 10000)) << sipp.report();
    ASSERT_TRUE(line.ring(0));
    ASSERT_TRUE(line.answer());

    // Someone else's packets to the call's voice port, meanwhile.
    std::thread stranger([&ear] {
        testsupport::eventually([&ear] { return !ear.packets().empty(); }, std::chrono::seconds(5));
        std::vector<Packet> ours = ear.packets();
        if (ours.empty()) return;
        for (int i = 0; i < 5; ++i)
            send_datagram(
                "127.0.0.2", ours[0].from_port,
                rtp_packet(0, uint16_t(kFirstSeq + 40 + i), kFirstTimestamp + 160u * (40 + i),
                           kSsrc, std::string(160, char(0x55))));
    });
    sip_line::RecordResult r = line.record(dir.file("test.msg").c_str(), 80000);  // a bound: 10 s
    stranger.join();
    EXPECT_EQ(r.end, RecordEnd::caller_gone);
    EXPECT_TRUE(line.caller_gone());
    line.hang_up();
    EXPECT_EQ(sipp.wait(), 0) << sipp.report() << console.text();

    std::string expected;
    for (int i = 0; i < kPackets; ++i)
        expected +=
            lost.count(i) ? std::string(160, char(0xFF)) : voice.substr(size_t(i) * 160, 160);
    std::string message = read_file(dir.file("test.msg"));
    EXPECT_EQ(message.size(), doubled(expected).size());
    EXPECT_TRUE(message == doubled(expected)) << "the message is not the voice in order";
    std::string trace = console.text();
    EXPECT_NE(trace.find("got: RTP from 127.0.0.2:"), std::string::npos) << trace;
    EXPECT_NE(trace.find("got: RTP 97 packets, 3 lost, 2 out of order, 1 dropped as late or twice"),
              std::string::npos)
        << trace;
}

}  // namespace
