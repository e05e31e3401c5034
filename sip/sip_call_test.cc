// Whole calls of the SIP line against SIPp as the caller: the offer, the
// ringing, the answer, the greeting heard, the caller's voice recorded,
// the key, the hang-up from either side.
#include "sip/sip_test_rig.h"

#include "tests/support/pty_peer.h"

#include <cstdio>

using namespace siptest;
using sip_line::CallerInfo;
using sip_line::Line;
using sip_line::PlayEnd;
using sip_line::RecordEnd;
using testsupport::read_file;
using testsupport::write_file;

namespace {

std::string undoubled(const std::string& line_form) {
    std::string out;
    for (size_t i = 0; i < line_form.size(); ++i) {
        out += line_form[i];
        if (line_form[i] == 0x10 && i + 1 < line_form.size() && line_form[i + 1] == 0x10) ++i;
    }
    return out;
}

bool ends_with(const std::string& whole, const std::string& part) {
    return whole.size() >= part.size() &&
           whole.compare(whole.size() - part.size(), part.size(), part) == 0;
}

struct Codec {
    const char* name;
    const char* rtpmap;
    const char* format;
    int payload_type;
};

class SipCall : public ::testing::TestWithParam<Codec> {};

TEST_P(SipCall, TheCallersVoiceIsRecordedUntilItsKeyAndTheGreetingHeard) {
    SKIP_WITHOUT_SIPP();
    const Codec& codec = GetParam();
    testsupport::TempDir dir;
    std::string voice = voice_bytes(16000, 1);
    write_file(dir.file("voice.raw"), voice);
    std::string greeting = voice_bytes(2400, 2);
    write_file(dir.file("greet1.msg"), doubled(greeting));
    Ear ear;
    Line line(test_account());
    testsupport::CaptureCout console;
    ASSERT_TRUE(line.start());
    std::string key = testsupport::sipp_capture("dtmf_2833_5.pcap");
    std::string after_ack =
        "<nop><action><exec rtp_stream=\"voice.raw,1," + std::to_string(codec.payload_type) +
        "\"/></action></nop>\n<pause milliseconds=\"2400\"/>\n" + capture_step(key) + await_bye();
    testsupport::Sipp sipp(
        dir.path(),
        caller_scenario(offer_sdp({codec.rtpmap, "101 telephone-event/8000"}, ear.port()),
                        after_ack));
    sipp.start({"-p", std::to_string(testsupport::free_udp_port()), "-mp",
                std::to_string(testsupport::free_udp_port()), line.local_address()});
    PlayedCapture key_pressed(ear, key, std::chrono::milliseconds(2400));
    CallerInfo caller;
    ASSERT_TRUE(line.wait_for_call(&caller, 10000)) << sipp.report();
    EXPECT_EQ(caller.number, "5551234");
    EXPECT_EQ(caller.name, "Ann Caller");
    ASSERT_TRUE(line.ring(0));
    ASSERT_TRUE(line.answer());
    EXPECT_STREQ(line.voice_format().name, codec.format);
    EXPECT_EQ(line.play(dir.file("greet1.msg").c_str(), false), PlayEnd::played);
    sip_line::RecordResult r = line.record(dir.file("test.msg").c_str(), 80000);  // a bound: 10 s
    EXPECT_EQ(r.end, RecordEnd::key);
    EXPECT_EQ(r.key, '5');
    line.hang_up();
    EXPECT_EQ(sipp.wait(), 0) << sipp.report() << console.text();

    // The message: the caller's voice from where the recording began to its
    // end, DLEs doubled.
    std::string message = read_file(dir.file("test.msg"));
    std::string heard = undoubled(message);
    EXPECT_EQ(doubled(heard), message);
    EXPECT_GT(heard.size(), 8000u);
    EXPECT_TRUE(ends_with(voice, heard)) << heard.size() << " bytes not the end of the voice";
    EXPECT_TRUE(r.whole);

    // What the caller heard: the greeting first, in 20-ms packets of the
    // call's codec, one sequence.
    std::vector<Packet> packets = ear.packets();
    ASSERT_GT(packets.size(), greeting.size() / 160);
    std::string sent;
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].payload_type, codec.payload_type);
        EXPECT_EQ(packets[i].payload.size(), 160u);
        if (i > 0) {
            EXPECT_EQ(uint16_t(packets[i - 1].seq + 1), packets[i].seq);
            EXPECT_EQ(packets[i - 1].timestamp + 160, packets[i].timestamp);
        }
        sent += packets[i].payload;
    }
    EXPECT_TRUE(packets[0].marker);
    EXPECT_EQ(sent.substr(0, greeting.size()), greeting);

    std::string trace = console.text();
    for (const char* line_text :
         {"got: INVITE sip:answer@", "sending: 180 Ringing (INVITE)", "sending: 200 OK (INVITE)",
          "got: ACK sip:", "got: key 5 (telephone-event)",
          "sending: BYE sip:", "got: 200 OK (BYE)"})
        EXPECT_NE(trace.find(line_text), std::string::npos) << line_text << " not in\n" << trace;
}

// The replay of a recording plays the file the recording made, though
// another file has come to stand at its name since (one planted there, or
// an earlier caller's put back): the caller never hears another's file.
TEST(SipReplay, IsTheRecordingItselfWhateverStandsAtItsNameLater) {
    SKIP_WITHOUT_SIPP();
    testsupport::TempDir dir;
    std::string voice = voice_bytes(24000, 3);
    write_file(dir.file("voice.raw"), voice);
    Ear ear;
    Line line(test_account());
    testsupport::CaptureCout console;
    ASSERT_TRUE(line.start());
    testsupport::Sipp sipp(
        dir.path(),
        caller_scenario(
            offer_sdp({"0 PCMU/8000"}, ear.port()),
            "<nop><action><exec rtp_stream=\"voice.raw,1,0\"/></action></nop>\n" + await_bye()));
    sipp.start({"-p", std::to_string(testsupport::free_udp_port()), "-mp",
                std::to_string(testsupport::free_udp_port()), line.local_address()});
    CallerInfo caller;
    ASSERT_TRUE(line.wait_for_call(&caller, 10000)) << sipp.report();
    ASSERT_TRUE(line.ring(0));
    ASSERT_TRUE(line.answer());
    platform::InFile replay;
    sip_line::RecordResult r =
        line.record(dir.file("test.msg").c_str(), 8000, nullptr, nullptr, &replay);
    EXPECT_EQ(r.end, RecordEnd::limit);
    std::string recorded = undoubled(read_file(dir.file("test.msg")));
    ASSERT_GT(recorded.size(), 4000u);
    std::string planted(8000, '\x55');
    write_file(dir.file("planted"), planted);
    ASSERT_EQ(std::rename(dir.file("planted").c_str(), dir.file("test.msg").c_str()), 0);
    EXPECT_EQ(line.play(&replay, "test.msg"), PlayEnd::played);
    EXPECT_FALSE(replay.is_open());
    line.hang_up();
    EXPECT_EQ(sipp.wait(), 0) << sipp.report() << console.text();

    std::vector<Packet> packets = ear.packets();
    std::string heard;
    for (const Packet& p : packets) heard += p.payload;
    EXPECT_NE(heard.find(recorded), std::string::npos) << "the recording was not played";
    EXPECT_EQ(heard.find(std::string(160, '\x55')), std::string::npos)
        << "the planted file was played";
}

INSTANTIATE_TEST_SUITE_P(Codecs, SipCall,
                         ::testing::Values(Codec{"PCMU", "0 PCMU/8000", "ulaw", 0},
                                           Codec{"PCMA", "8 PCMA/8000", "alaw", 8}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
