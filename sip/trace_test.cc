// The trace's short form of SIP messages, and what it makes of bytes a peer
// should not have sent.
#include "sip/trace.h"

#include "sip/codec.h"

#include <gtest/gtest.h>

namespace {

using sip_line::summarize;

sip_line::Summary of(const std::string& text) {
    return summarize(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

TEST(Trace, ARequestIsItsMethodAndUriAResponseItsStatusAndTheMethodItAnswers) {
    auto invite = of("INVITE sip:answer@127.0.0.1:5070 SIP/2.0\r\nCSeq: 1 INVITE\r\n\r\n");
    EXPECT_EQ(invite.text, "INVITE sip:answer@127.0.0.1:5070");
    EXPECT_EQ(invite.method, "INVITE");
    EXPECT_TRUE(invite.request);
    auto ok = of("SIP/2.0 200 OK\r\nVia: x\r\ncseq:  2  BYE\r\n\r\n");
    EXPECT_EQ(ok.text, "200 OK (BYE)");
    EXPECT_EQ(ok.status, 200u);
    EXPECT_EQ(ok.method, "BYE");
    EXPECT_FALSE(ok.request);
    // A CSeq in the body is not the message's.
    EXPECT_EQ(of("SIP/2.0 180 Ringing\r\n\r\nCSeq: 1 INVITE\r\n").text, "180 Ringing");
}

TEST(Trace, OutsideBytesAreShownPrintableAndCut) {
    EXPECT_EQ(sip_line::printable_text("a\x1b[2J\x7f\xc3\xa9z", 9), "a?[2J???z");
    std::string long_line(500, 'x');
    std::string shown = of("INVITE sip:" + long_line + " SIP/2.0\r\n\r\n").text;
    EXPECT_EQ(shown.size(), sip_line::kMaxTraceText + 3);
    EXPECT_EQ(shown.substr(shown.size() - 3), "...");
}

TEST(Codec, SamplesAreEncodedAsG711) {
    const sip_line::Codec& ulaw = *sip_line::find_codec("pcmu");
    const sip_line::Codec& alaw = *sip_line::find_codec("PCMA");
    EXPECT_EQ(sip_line::encode_sample(ulaw, 0), ulaw.silence);
    EXPECT_EQ(sip_line::encode_sample(ulaw, 32124), 0x80);
    EXPECT_EQ(sip_line::encode_sample(ulaw, -32124), 0x00);
    EXPECT_EQ(sip_line::encode_sample(alaw, 8), alaw.silence);
    EXPECT_EQ(sip_line::encode_sample(alaw, -8), 0x55);
    EXPECT_EQ(sip_line::encode_sample(alaw, 32256), 0xAA);
    EXPECT_EQ(sip_line::encode_sample(alaw, -32256), 0x2A);
    EXPECT_STREQ(sip_line::codec_voice_format(alaw).name, "alaw");
}

}  // namespace
