// The screening lists as real files: which callers an owner's list matches,
// and what an odd, missing or planted list does.
#include "answering/screening.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

// The console lines printed while the object lives.
class Console {
public:
    Console() : old_(std::cout.rdbuf(out_.rdbuf())) {}
    ~Console() { std::cout.rdbuf(old_); }
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;
    std::string text() const { return out_.str(); }

private:
    std::ostringstream out_;
    std::streambuf* old_;
};

class ScreeningTest : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/screening-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string write(const std::string& name, const std::string& text) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    std::string dir_;
};

CallerId caller(const char* number, const char* name = "") {
    CallerId c;
    std::snprintf(c.date, sizeof c.date, "1224");
    std::snprintf(c.number, sizeof c.number, "%s", number);
    std::snprintf(c.name, sizeof c.name, "%s", name);
    return c;
}

const char kBlockList[] =
    "# junk callers\n"
    "555 12 34\n"
    "(555) 987-6543   # the one with the boat\n"
    "0900*\n"
    "+44 20*\n"
    "PRIVATE\n"
    "\n"
    "   \t\n";

TEST_F(ScreeningTest, CallersAgainstABlockList) {
    std::string list = write("blocked", kBlockList);
    struct Case {
        const char* what;
        CallerId caller;
        const char* entry;  // nullptr: not blocked
    } cases[] = {
        {"a number written with spaces", caller("5551234"), "555 12 34"},
        {"a number the line sends with dashes", caller("555-12-34"), "555 12 34"},
        {"a number written with brackets and a comment", caller("5559876543"), "(555) 987-6543"},
        {"a longer number is another number", caller("55512345"), nullptr},
        {"a shorter number is another number", caller("555123"), nullptr},
        {"a prefix", caller("09001234567", "PREMIUM LINE"), "0900*"},
        {"the prefix alone", caller("0900"), "0900*"},
        {"a prefix with + and a space", caller("+442071234567"), "+44 20*"},
        {"the prefix's digits elsewhere", caller("10900"), nullptr},
        {"a withheld number, the word in capitals", caller("P"), "PRIVATE"},
        {"no number is not private", caller("O"), nullptr},
        {"a name only is not private", caller("", "ACME CORP"), nullptr},
    };
    for (const Case& c : cases) {
        char entry[kMaxEntryText + 1] = "";
        Console console;
        bool found = find_in_list(list.c_str(), "block list", c.caller, entry);
        EXPECT_EQ(found, c.entry != nullptr) << c.what;
        if (c.entry) {
            EXPECT_STREQ(entry, c.entry) << c.what;
        }
        EXPECT_EQ(console.text(), "") << c.what;
    }
}

TEST_F(ScreeningTest, UnknownIsCallerIdWithoutANumber) {
    std::string list = write("blocked", "unknown\n");
    char entry[kMaxEntryText + 1];
    EXPECT_TRUE(find_in_list(list.c_str(), "block list", caller("O"), entry));
    EXPECT_STREQ(entry, "unknown");
    EXPECT_TRUE(find_in_list(list.c_str(), "block list", caller("", "ACME CORP"), entry));
    EXPECT_FALSE(find_in_list(list.c_str(), "block list", caller("P"), entry));
    EXPECT_FALSE(find_in_list(list.c_str(), "block list", caller("5551234"), entry));
    // A line that gave no caller ID at all: nobody knows who it was.
    EXPECT_FALSE(find_in_list(list.c_str(), "block list", CallerId{}, entry));
}

TEST_F(ScreeningTest, TheAllowListWins) {
    std::string block = write("blocked", "555*\nprivate\n");
    std::string allow = write("allowed", "5551234\n");
    Screened s = screen_caller(allow.c_str(), block.c_str(), caller("5551234"));
    EXPECT_EQ(s.verdict, Verdict::allowed);
    EXPECT_STREQ(s.entry, "5551234");
    s = screen_caller(allow.c_str(), block.c_str(), caller("5559999"));
    EXPECT_EQ(s.verdict, Verdict::blocked);
    EXPECT_STREQ(s.entry, "555*");
    s = screen_caller(allow.c_str(), block.c_str(), caller("0123"));
    EXPECT_EQ(s.verdict, Verdict::none);
    s = screen_caller(nullptr, block.c_str(), caller("P"));
    EXPECT_EQ(s.verdict, Verdict::blocked);
}

TEST_F(ScreeningTest, OddLinesAreReportedOnceAndSkipped) {
    std::string list =
        write("blocked",
              "5551234\r\n"      // a line end from another system
              "call me maybe\n"  // 2
              "*\n"              // 3: a prefix of nothing would block every number
              "12*34\n"          // 4
              "+\n"              // 5
              "0800\x1b[2J\n"    // 6: a control sequence is not put on the console
              "1234567890123456789012345678901234567890123\n"  // 7: longer than any number
              "private caller\n"  // 8: one more than reported one by one
              "abc\n"             // 9
              "0900*\n" +
                  std::string(300, '7') + "\n");  // 11: a line longer than any entry
    Console console;
    EXPECT_TRUE(check_list(list.c_str(), "block list"));
    std::string p = "The block list " + list + ", line ";
    const char* tail = "\" is not a number, a prefix ending in *, private or unknown; skipped\n";
    EXPECT_EQ(console.text(), p + "2: \"call me maybe" + tail + p + "3: \"*" + tail + p +
                                  "4: \"12*34" + tail + p + "5: \"+" + tail + p + "6: \"0800?[2J" +
                                  tail + "The block list " + list +
                                  ": 4 more such lines skipped\n");
    // The good lines around them still count.
    char entry[kMaxEntryText + 1];
    EXPECT_TRUE(find_in_list(list.c_str(), "block list", caller("5551234"), entry));
    EXPECT_STREQ(entry, "5551234");
    EXPECT_TRUE(find_in_list(list.c_str(), "block list", caller("09001"), entry));
    EXPECT_FALSE(
        find_in_list(list.c_str(), "block list", caller(std::string(40, '7').c_str()), entry));
}

TEST_F(ScreeningTest, AListThatCannotBeReadBlocksNobody) {
    std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string dir = dir_ + "/dir";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    std::string empty = write("empty", "");
    struct Case {
        std::string path;
        const char* why;  // nullptr: read, and empty
    } cases[] = {
        {dir_ + "/missing", "No such file or directory"},
        {dir, "Is a directory"},
        {fifo, "not a plain file"},  // planted: must not wait for a writer
        {empty, nullptr},
    };
    for (const Case& c : cases) {
        std::string line =
            c.why ? "Cannot read the block list " + c.path + ": " + c.why + "; it is not used\n"
                  : "";
        {
            Console console;
            EXPECT_EQ(check_list(c.path.c_str(), "block list"), c.why == nullptr) << c.path;
            EXPECT_EQ(console.text(), line);
        }
        Console console;
        char entry[kMaxEntryText + 1];
        EXPECT_FALSE(find_in_list(c.path.c_str(), "block list", caller("P"), entry)) << c.path;
        EXPECT_EQ(console.text(), line);
    }
}

TEST_F(ScreeningTest, AnUnreadableList) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads a file of mode 0000";
    std::string list = write("blocked", "private\n");
    ASSERT_EQ(chmod(list.c_str(), 0), 0);
    Console console;
    EXPECT_FALSE(check_list(list.c_str(), "block list"));
    EXPECT_EQ(console.text(),
              "Cannot read the block list " + list + ": Permission denied; it is not used\n");
}

}  // namespace
