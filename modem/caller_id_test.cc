// The caller's details as the modem reports them: the tag lines in their
// forms, what is kept of a value (spaces inside, the 40-character cap,
// printable ASCII only), lines cut short, and reports of calls that gave up.
#include "modem/caller_id.h"

#include <gtest/gtest.h>

#include <string>

namespace {

CallerIdReader read(const std::string& text) {
    CallerIdReader r;
    for (char c : text) r.take(c);
    return r;
}

TEST(CallerId, TagLinesAreTakenInEveryForm) {
    const std::string forty(40, 'N');
    struct Case {
        const char* name;
        std::string text;
        const char* number;
        std::string caller;
        const char* number_text;
    };
    const Case cases[] = {
        {"one frame a line",
         "\r\nDATE = 1203\r\n\r\nTIME = 1405\r\n\r\nNMBR = 5551234\r\n"
         "\r\nNAME = JOHN DOE\r\n",
         "5551234", "JOHN DOE", "5551234"},
        {"one block, another order, no spaces, lower case",
         "\r\nname=JOHN DOE\r\nNMBR=5551234\r\nDATE=1203\r\n", "5551234", "JOHN DOE", "5551234"},
        {"a number with a space", "\r\nNMBR = 555 1234\r\n", "555 1234", "", "555 1234"},
        {"spaces around the value are not kept", "\r\nNMBR =   5551234   \r\n", "5551234", "",
         "5551234"},
        {"private", "\r\nNMBR = P\r\n", "P", "", "private"},
        {"not available", "\r\nNMBR = O\r\n", "O", "", "unknown"},
        {"no number at all", "\r\nNAME = JOHN DOE\r\n", "", "JOHN DOE", "unknown"},
        {"MESG and unknown tags are skipped", "\r\nMESG = 030132\r\nXYZ = 1\r\nNMBR = 42\r\n", "42",
         "", "42"},
        {"the 40-character cap", "\r\nNMBR = 5551234\r\nNAME = " + forty + "CUT OFF\r\n", "5551234",
         forty, "5551234"},
        {"control bytes and other character sets become ?", "\r\nNAME = A\x1b[2JB\xe9\r\n", "",
         "A?[2JB?", "unknown"},
        // A line the modem never ended is not a tag yet: cut off by silence,
        // it gives nothing; the lines before it stand.
        {"a line cut short", "\r\nNMBR = 5551234\r\nNAME = JOHN D", "5551234", "", "5551234"},
        // Lines longer than any real one are cut at 80 characters; what is
        // kept of the value is then cut at 40.
        {"a line far too long", "\r\nNAME = " + std::string(200, 'x') + "\r\n", "",
         std::string(40, 'x'), "unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CallerIdReader r = read(c.text);
        EXPECT_STREQ(r.caller().number, c.number);
        EXPECT_EQ(r.caller().name, c.caller);
        EXPECT_STREQ(caller_number_text(r.caller()), c.number_text);
    }
}

TEST(CallerId, AReportAfterAWaitReplacesTheOneBefore) {
    CallerIdReader r = read("\r\nNMBR = 5551234\r\nNAME = JOHN DOE\r\n");
    r.next_report();
    for (char c : std::string("\r\nRING\r\n")) r.take(c);  // not a tag: the report stands
    EXPECT_STREQ(r.caller().name, "JOHN DOE");
    for (char c : std::string("\r\nNMBR = 42\r\n")) r.take(c);
    EXPECT_STREQ(r.caller().number, "42");
    EXPECT_STREQ(r.caller().name, "") << "the name of the call before stayed";

    // A line cut in two by the end of a wait is one line.
    r = read("\r\nNMBR = 555");
    r.next_report();
    for (char c : std::string("1234\r\nNAME = JOHN DOE\r\n")) r.take(c);
    EXPECT_STREQ(r.caller().number, "5551234");
    EXPECT_STREQ(r.caller().name, "JOHN DOE");
}

TEST(CallerId, ErrorIsTheModemsRefusalAndACallersTextIsNoAnswer) {
    CallerIdReader r;
    bool refused = false;
    for (char c : std::string("\r\nERROR\r\n")) refused |= r.take(c);
    EXPECT_TRUE(refused);
    EXPECT_TRUE(r.saw_error());
    r.clear_error();
    for (char c : std::string("\r\nNAME = HERRING")) r.take(c);
    EXPECT_TRUE(r.in_tag_line()) << "the caller's name is not modem text";
    r.take('\r');
    EXPECT_FALSE(r.in_tag_line());
    EXPECT_FALSE(r.saw_error());
    EXPECT_STREQ(r.caller().name, "HERRING");
}

}  // namespace
