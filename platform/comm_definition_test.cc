// The definition text of a port, without any device: what BuildCommDCB takes
// from the text, what it refuses, and that every rate it accepts is one of
// the line-rate table (which SetCommState sets; see comm_test.cc).
#include "platform/comm.h"
#include "platform/line_rates.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

struct GoodDefinition {
    const char* text;
    uint16_t rate;
    uint8_t parity, bits, stop;
};

void PrintTo(const GoodDefinition& g, std::ostream* os) { *os << '"' << g.text << '"'; }

class BuildCommDCBGood : public ::testing::TestWithParam<GoodDefinition> {};

TEST_P(BuildCommDCBGood, FillsTheRecord) {
    const GoodDefinition& g = GetParam();
    DCB dcb;
    dcb.Id = 7;
    dcb.fOutX = 1;
    ASSERT_EQ(BuildCommDCB(g.text, &dcb), 0) << g.text;
    EXPECT_EQ(dcb.BaudRate, g.rate) << g.text;
    EXPECT_EQ(dcb.Parity, g.parity) << g.text;
    EXPECT_EQ(dcb.ByteSize, g.bits) << g.text;
    EXPECT_EQ(dcb.StopBits, g.stop) << g.text;
    EXPECT_EQ(dcb.fBinary, 1u);
    EXPECT_EQ(dcb.fOutX, 0u) << "flow control is not part of the text and starts off";
}

INSTANTIATE_TEST_SUITE_P(
    Texts, BuildCommDCBGood,
    ::testing::Values(GoodDefinition{"COM3:24,n,8,1", 2400, NOPARITY, 8, ONESTOPBIT},
                      GoodDefinition{"COM1:96,e,7,2", 9600, EVENPARITY, 7, TWOSTOPBITS},
                      GoodDefinition{"COM12:19200,O,6,1", 19200, ODDPARITY, 6, ONESTOPBIT},
                      GoodDefinition{"COM2:11,m,5,1.5", 110, MARKPARITY, 5, ONE5STOPBITS},
                      GoodDefinition{"COM4:30,S,8,2", 300, SPACEPARITY, 8, TWOSTOPBITS},
                      GoodDefinition{"COM4:300,n,8,1", 300, NOPARITY, 8, ONESTOPBIT},
                      GoodDefinition{"COM4:1200,e,7,1", 1200, EVENPARITY, 7, ONESTOPBIT},
                      GoodDefinition{"COM4:19,e,7,1", 19200, EVENPARITY, 7, ONESTOPBIT},
                      GoodDefinition{"9600,n,8,1", 9600, NOPARITY, 8, ONESTOPBIT},
                      GoodDefinition{"COM3:38400,n,8,1", 38400, NOPARITY, 8, ONESTOPBIT},
                      GoodDefinition{"COM3:57600,N,8,1", 57600, NOPARITY, 8, ONESTOPBIT}));

class BuildCommDCBBad : public ::testing::TestWithParam<const char*> {};

TEST_P(BuildCommDCBBad, IsRefusedAndLeavesTheRecordAlone) {
    DCB dcb;
    dcb.BaudRate = 1234;
    EXPECT_EQ(BuildCommDCB(GetParam(), &dcb), kCommBadDefinition) << GetParam();
    EXPECT_EQ(dcb.BaudRate, 1234) << GetParam();
}

// Rates no device is set to: 14400 (no termios speed), 230400 (not in the
// table), short forms that name no rate, a leading zero.
INSTANTIATE_TEST_SUITE_P(Texts, BuildCommDCBBad,
                         ::testing::Values("", "COM3", "COM3:", "COM0:24,n,8,1", "COMx:24,n,8,1",
                                           "COM:24,n,8,1", "COM3:,n,8,1", "COM3:0,n,8,1",
                                           "COM3:-24,n,8,1", "COM3:70000,n,8,1", "COM3:14400,n,8,1",
                                           "COM3:230400,n,8,1", "COM3:3,n,8,1", "COM3:25,n,8,1",
                                           "COM3:02400,n,8,1", "COM3:1900,n,8,1", "COM3:24n,8,1",
                                           "COM3:24,x,8,1", "COM3:24,n,9,1", "COM3:24,n,4,1",
                                           "COM3:24,n,8,3", "COM3:24,n,8", "COM3:24,n,8,1,",
                                           "COM3:24,n,8,1 ", "COM3:24,n,8,15", "COM3:24,nn,8,1",
                                           "COM3:24,n,88,1"));

TEST(BuildCommDCB, NullArgumentsAreRefused) {
    DCB dcb;
    EXPECT_EQ(BuildCommDCB(nullptr, &dcb), kCommBadDefinition);
    EXPECT_EQ(BuildCommDCB("COM3:24,n,8,1", nullptr), kCommBadDefinition);
}

TEST(BuildCommDCB, EveryRateOfTheTableIsAcceptedByItsBitsAndItsShortFormAndNamesItsRow) {
    for (const platform::LineRate& r : platform::kLineRates) {
        std::vector<std::string> forms{std::to_string(r.bits)};
        if (r.short_form) forms.push_back(r.short_form);
        for (const std::string& f : forms) {
            DCB dcb;
            ASSERT_EQ(BuildCommDCB(("COM3:" + f + ",n,8,1").c_str(), &dcb), 0) << f;
            // A rate beyond the 16-bit field is named by its code.
            EXPECT_EQ(dcb.BaudRate, r.bits <= 0xFFFF ? r.bits : r.code) << f;
            EXPECT_EQ(platform::rate_of_record(dcb.BaudRate), &r) << f;
        }
        if (r.code) {
            EXPECT_EQ(platform::rate_of_record(r.code), &r) << r.bits;
        }
    }
    EXPECT_EQ(platform::rate_of_record(CBR_38400)->bits, 38400u);
    EXPECT_EQ(platform::rate_of_record(CBR_115200)->bits, 115200u);
    EXPECT_EQ(platform::rate_of_record(uint16_t(115200)), nullptr) << "115200 cut to 16 bits";
    EXPECT_EQ(platform::rate_of_record(14400), nullptr);
}
