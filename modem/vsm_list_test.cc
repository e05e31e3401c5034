// The voice methods of a "+VSM=?" list: which lines are methods, which
// format each one is, and which one a call uses.
#include "modem/vsm_list.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

struct LineCase {
    const char* name;
    const char* line;
    bool method;         // the line is a method
    unsigned number;     // its number
    const char* format;  // the format it is ("" none)
    bool rate_8000 = true;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class VsmLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(VsmLine, IsReadByNameAndBits) {
    const LineCase& c = GetParam();
    VsmMethod m;
    ASSERT_EQ(parse_vsm_line(c.line, &m), c.method) << c.line;
    if (!c.method) return;
    EXPECT_EQ(m.number, c.number);
    EXPECT_EQ(std::string(m.format ? m.format->name : ""), c.format);
    EXPECT_EQ(m.rate_8000, c.rate_8000);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, VsmLine,
    ::testing::Values(
        LineCase{"conexant_unsigned", "1,\"UNSIGNED PCM\",8,0,8000,0,0", true, 1, "u8"},
        LineCase{"rate_list", "131,\"ULAW\",8,0,(7200,8000),(0),(0)", true, 131, "ulaw"},
        LineCase{"rate_range", "128,\"8-BIT LINEAR\",8,0,(4800-11025),(0),(0)", true, 128, "s8"},
        LineCase{"other_case_and_spaces", "140, \"a-law\" ,8,0,8000", true, 140, "alaw"},
        LineCase{"mu_law", "4,\"MU-LAW\",8,0,8000,0,0", true, 4, "ulaw"},
        LineCase{"prefixed", "+VSM: 129,\"IMA ADPCM\",4,0,8000,0,0", true, 129, "ima"},
        LineCase{"signed_pcm_8", "128,\"SIGNED PCM\",8,0,(7200-11025),0,0", true, 128, "s8"},
        LineCase{"linear_16", "133,\"LINEAR\",16,0,(7200,8000),(0),(0)", true, 133, "s16"},
        // The same names with other bits, and vendors' own ADPCM: no format.
        LineCase{"linear_8_is_not_s16", "1,\"LINEAR\",8,0,8000", true, 1, ""},
        LineCase{"unsigned_16", "2,\"UNSIGNED PCM\",16,0,8000", true, 2, ""},
        LineCase{"plain_adpcm", "129,\"ADPCM\",4,0,(7200,8000),(0),(0)", true, 129, ""},
        LineCase{"4_bit_adpcm", "141,\"4 Bit ADPCM\",4,0,8000,0,0", true, 141, ""},
        LineCase{"not_at_8000", "132,\"ADPCM/AQ\",2,0,7200", true, 132, "", false},
        LineCase{"ulaw_at_7200_only", "131,\"ULAW\",8,0,(7200)", true, 131, "ulaw", false},
        // Not methods.
        LineCase{"unquoted_name", "1,UNSIGNED PCM,8,0,8000", false, 0, ""},
        LineCase{"cut_short", "131,\"ULAW\",8", false, 0, ""},
        LineCase{"cut_in_the_rates", "131,\"ULAW\",8,0,(7200,", false, 0, ""},
        LineCase{"open_quote", "131,\"ULAW,8,0,8000", false, 0, ""},
        LineCase{"empty", "", false, 0, ""},
        LineCase{"number_too_big", "256,\"ULAW\",8,0,8000", false, 0, ""},
        LineCase{"bits_zero", "131,\"ULAW\",0,0,8000", false, 0, ""},
        LineCase{"rate_not_a_number", "131,\"ULAW\",8,0,fast", false, 0, ""},
        LineCase{"range_backwards", "131,\"ULAW\",8,0,(9000-8000)", false, 0, ""},
        LineCase{"control_in_name", "131,\"UL\x01W\",8,0,8000", false, 0, ""},
        LineCase{"name_too_long", "1,\"AN EXTRAORDINARILY LONG METHOD NAME\",8,0,8000", false, 0,
                 ""},
        LineCase{"too_many_fields", "1,\"ULAW\",8,0,8000,0,0,0,0,0", false, 0, ""}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

VsmList list_of(const std::vector<std::string>& lines) {
    VsmList list;
    for (const std::string& l : lines) list.take_line(l);
    return list;
}

// The method lines of the vendors' lists (docs/which-modem.md), each as the
// line would come: what it is, and the command that selects it ("" when it
// is no method this program asks for without --voice-format).
struct VendorCase {
    const char* name;
    const char* line;
    const char* format;   // "" none
    const char* command;  // vsm_command
    bool candidate;       // chosen without being asked for
};

void PrintTo(const VendorCase& c, std::ostream* os) { *os << c.name; }

class VendorLine : public ::testing::TestWithParam<VendorCase> {};

TEST_P(VendorLine, IsSelectedWithAllFourParameters) {
    const VendorCase& c = GetParam();
    VsmList list;
    list.take_line(c.line);
    ASSERT_EQ(list.count, 1) << c.line;
    const VsmMethod& m = list.methods[0];
    EXPECT_EQ(std::string(m.format ? m.format->name : ""), c.format);
    char command[48];
    vsm_command(m, command, sizeof command);
    EXPECT_EQ(std::string(command), c.command);
    EXPECT_EQ(choose_vsm_method(list, nullptr) == &m, c.candidate);
}

INSTANTIATE_TEST_SUITE_P(
    Vendors, VendorLine,
    ::testing::Values(
        // MultiTech MT5634 (its reference): spaces after the commas, a range
        // and a rate in one field, silence fields without 0.
        VendorCase{"multitech_signed_pcm",
                   "128, \"SIGNED PCM\", 8, 0, (7200-8000, 11025), (127-129), (0-50)", "s8",
                   "AT+VSM=128,8000,127,0", true},
        VendorCase{"multitech_adpcm_aq", "132, \"ADPCM/AQ\", 2, 0, (7200), (127-129), (0-50)", "",
                   "AT+VSM=132,8000,127,0", false},
        // Conexant soft modems: 7,200 or 8,000 Hz, the silence fields (0).
        VendorCase{"conexant_soft_unsigned", "1,\"UNSIGNED PCM\",8,0,(7200,8000),(0),(0)", "u8",
                   "AT+VSM=1,8000,0,0", true},
        VendorCase{"conexant_soft_linear_8", "128,\"8-BIT LINEAR\",8,0,(7200,8000),(0),(0)", "s8",
                   "AT+VSM=128,8000,0,0", true},
        VendorCase{"conexant_soft_adpcm", "129,\"ADPCM\",4,0,(7200,8000),(0),(0)", "",
                   "AT+VSM=129,8000,0,0", false},
        VendorCase{"conexant_soft_ulaw", "131,\"ULAW\",8,0,(7200,8000),(0),(0)", "ulaw",
                   "AT+VSM=131,8000,0,0", true},
        VendorCase{"conexant_soft_alaw", "132,\"ALAW\",8,0,(7200,8000),(0),(0)", "alaw",
                   "AT+VSM=132,8000,0,0", true},
        VendorCase{"conexant_soft_linear_16", "133,\"LINEAR\",16,0,(7200,8000),(0),(0)", "s16",
                   "AT+VSM=133,8000,0,0", false},
        // Conexant controllers (the CX930xx dongles' family): 8,000 Hz only.
        VendorCase{"conexant_controller_unsigned", "130,\"UNSIGNED PCM\",8,0,8000,0,0", "u8",
                   "AT+VSM=130,8000,0,0", true},
        VendorCase{"conexant_controller_ima", "129,\"IMA ADPCM\",4,0,8000,0,0", "ima",
                   "AT+VSM=129,8000,0,0", true},
        VendorCase{"conexant_controller_2_bit", "140,\"2 Bit ADPCM\",2,0,8000,0,0", "",
                   "AT+VSM=140,8000,0,0", false},
        // Intel MD566X: 4,800 to 11,025 Hz; no silence fields at all.
        VendorCase{"intel_linear_8", "128,\"8-BIT LINEAR\",8,0,(4800-11025)", "s8",
                   "AT+VSM=128,8000,0,0", true},
        VendorCase{"intel_alaw", "140,\"A-LAW\",8,0,(4800-11025)", "alaw", "AT+VSM=140,8000,0,0",
                   true},
        VendorCase{"intel_3_bit", "141,\"3 Bit ADPCM\",3,0,(4800-11025)", "", "AT+VSM=141,8000,0,0",
                   false},
        // Silence fields whose values hold 0 somewhere but not first.
        VendorCase{"zero_inside_a_range", "131,\"ULAW\",8,0,8000,(128-255,0),(3-9)", "ulaw",
                   "AT+VSM=131,8000,0,3", true}),
    [](const ::testing::TestParamInfo<VendorCase>& info) { return std::string(info.param.name); });

TEST(VsmLine, SilenceFieldsThatAreNoValuesMakeTheLineNoMethod) {
    for (const char* line : {"131,\"ULAW\",8,0,8000,(1-),0", "131,\"ULAW\",8,0,8000,0,()",
                             "131,\"ULAW\",8,0,8000,loud,0", "131,\"ULAW\",8,0,8000,(0,),0"}) {
        VsmMethod m;
        EXPECT_FALSE(parse_vsm_line(line, &m)) << line;
    }
}

TEST(VsmChoice, TheMostPreferredFormatOfferedAt8000HzFirstListedOfEquals) {
    VsmList soft = list_of({"1,\"UNSIGNED PCM\",8,0,8000", "131,\"ULAW\",8,0,(7200)",
                            "132,\"ALAW\",8,0,(7200,8000)", "130,\"UNSIGNED PCM\",8,0,8000",
                            "133,\"LINEAR\",16,0,8000"});
    const VsmMethod* m = choose_vsm_method(soft, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->number, 132u) << "mu-law is not offered at 8000 Hz: A-law is next";
    VsmList controller = list_of({"141,\"4 Bit ADPCM\",4,0,8000", "129,\"IMA ADPCM\",4,0,8000",
                                  "130,\"UNSIGNED PCM\",8,0,8000", "1,\"UNSIGNED PCM\",8,0,8000"});
    m = choose_vsm_method(controller, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->number, 130u) << "u8 before ima; of two u8, the first listed";
    // s16 only when asked for; a forced format only when offered.
    VsmList linear = list_of({"133,\"LINEAR\",16,0,8000"});
    EXPECT_EQ(choose_vsm_method(linear, nullptr), nullptr);
    m = choose_vsm_method(linear, find_voice_format("s16"));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->number, 133u);
    EXPECT_EQ(choose_vsm_method(controller, find_voice_format("ulaw")), nullptr);
    m = choose_vsm_method(controller, find_voice_format("ima"));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->number, 129u);
}

// The order in which the methods are asked for, one after the other while
// the modem refuses them.
std::vector<unsigned> order(const VsmList& list, const char* forced = nullptr) {
    const VsmMethod* out[kMaxVsmMethods];
    int n = vsm_candidates(list, forced ? find_voice_format(forced) : nullptr, out);
    std::vector<unsigned> numbers;
    for (int i = 0; i < n; ++i) numbers.push_back(out[i]->number);
    return numbers;
}

TEST(VsmChoice, TheCandidatesComeInPreferenceOrderEqualsAsListed) {
    VsmList soft =
        list_of({"1,\"UNSIGNED PCM\",8,0,(7200,8000)", "128,\"8-BIT LINEAR\",8,0,8000",
                 "129,\"ADPCM\",4,0,8000", "130,\"UNSIGNED PCM\",8,0,8000", "131,\"ULAW\",8,0,8000",
                 "132,\"ALAW\",8,0,8000", "133,\"LINEAR\",16,0,8000", "134,\"IMA ADPCM\",4,0,8000",
                 "135,\"MU-LAW\",8,0,7200"});
    EXPECT_EQ(order(soft), (std::vector<unsigned>{131, 132, 1, 130, 128, 134}));
    EXPECT_EQ(order(soft, "u8"), (std::vector<unsigned>{1, 130}));
    EXPECT_EQ(order(soft, "s16"), (std::vector<unsigned>{133}));
    EXPECT_EQ(order(VsmList()), std::vector<unsigned>{});
}

TEST(VsmChoice, AListLongerThanItsRoomIsCountedAndDescribedToFit) {
    VsmList list;
    for (int i = 0; i < kMaxVsmMethods + 3; ++i)
        list.take_line(std::to_string(i) + ",\"2 Bit ADPCM\",2,0,8000");
    list.take_line("garbage");
    EXPECT_EQ(list.count, kMaxVsmMethods);
    EXPECT_EQ(list.more, 3);
    EXPECT_EQ(list.malformed, 1);
    char small[40];
    describe_vsm_list(list, small, sizeof small);
    EXPECT_EQ(std::string(small),
              std::string("0 \"2 Bit ADPCM\" 2 bits, 1 \"2 Bit ADPCM\" ").substr(0, 39));
    char none[16];
    describe_vsm_list(VsmList(), none, sizeof none);
    EXPECT_EQ(std::string(none), "no method");
}

}  // namespace
