// The remote code's file: what it may hold and how it must be kept, real
// files in a scratch directory.
#include "answering/remote_code.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/pty_peer.h"

namespace {

TEST(RemoteCode, OneLineOfFourToEightDigitsReadableByItsOwnerAlone) {
    struct Case {
        const char* name;
        std::string text;
        mode_t mode;
        const char* code;  // nullptr: refused
        const char* why;   // in the line that refuses it
    };
    const Case cases[] = {
        {"four digits and a line break", "4711\n", 0600, "4711", nullptr},
        {"eight digits, no line break", "12345678", 0600, "12345678", nullptr},
        {"a CR LF line", "0000\r\n", 0400, "0000", nullptr},
        {"three digits", "471\n", 0600, nullptr, "4 to 8 digits"},
        {"nine digits", "123456789\n", 0600, nullptr, "4 to 8 digits"},
        {"not digits", "47a1\n", 0600, nullptr, "4 to 8 digits"},
        {"two lines", "4711\n4711\n", 0600, nullptr, "4 to 8 digits"},
        {"empty", "", 0600, nullptr, "4 to 8 digits"},
        {"readable by the group", "4711\n", 0640, nullptr, "mode 0640"},
        {"readable by all", "4711\n", 0644, nullptr, "mode 0644"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        std::string path = dir.file("code");
        testsupport::write_file(path, c.text);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        std::string code = "x";
        testsupport::CaptureCout out;
        bool read = read_remote_code(path.c_str(), &code);
        EXPECT_EQ(read, c.code != nullptr);
        EXPECT_EQ(code, c.code ? c.code : "");
        if (c.why) {
            ASSERT_EQ(out.lines().size(), 1u);
            EXPECT_NE(out.text().find(c.why), std::string::npos) << out.text();
            // The line names the file, whose temporary path may hold any digits.
            std::string said = out.text();
            for (size_t at; (at = said.find(path)) != std::string::npos;)
                said.erase(at, path.size());
            EXPECT_EQ(said.find("47"), std::string::npos) << "the code shown";
        } else {
            EXPECT_EQ(out.text(), "");
        }
    }
}

TEST(RemoteCode, ALinkOrSomethingElseIsRefused) {
    testsupport::TempDir dir;
    testsupport::write_file(dir.file("real"), "4711\n");
    ASSERT_EQ(chmod(dir.file("real").c_str(), 0600), 0);
    ASSERT_EQ(symlink("real", dir.file("link").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    const std::pair<const char*, const char*> cases[] = {{"link", "it is a link"},
                                                         {"folder", "not a regular file"},
                                                         {"fifo", "not a regular file"},
                                                         {"missing", "No such file"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        std::string code;
        testsupport::CaptureCout out;
        EXPECT_FALSE(read_remote_code(dir.file(c.first).c_str(), &code));
        EXPECT_NE(out.text().find(c.second), std::string::npos) << out.text();
        EXPECT_EQ(code, "");
    }
}

}  // namespace
