// The messages as the owner hears them by phone: their order, their
// format, and setting one aside; real files in a scratch directory.
#include "messages/phone_messages.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/pty_peer.h"

namespace {

void put(const testsupport::TempDir& dir, const std::string& name, long when) {
    testsupport::write_file(dir.file(name), "x");
    timeval t[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimes(dir.file(name).c_str(), t), 0);
}

TEST(PhoneMessages, NewOnesFirstNewestFirstThenTheHeardOnes) {
    testsupport::TempDir dir;
    put(dir, "a.msg", 100);
    put(dir, "b.msg", 400);
    put(dir, "c.msg", 300);
    put(dir, "d.msg", 200);
    put(dir, "b.played", 0);
    put(dir, "d.played", 0);
    put(dir, ".hidden.msg", 500);  // not a message of answerd's
    put(dir, "notes.txt", 600);
    ASSERT_EQ(symlink("a.msg", dir.file("e.msg").c_str()), 0);  // a link is left out
    ASSERT_EQ(mkdir(dir.file("f.msg").c_str(), 0700), 0);       // and so is a folder
    std::vector<PhoneMessage> found;
    std::string why;
    ASSERT_TRUE(list_phone_messages(dir.path(), &found, &why));
    std::vector<std::string> order;
    for (const PhoneMessage& m : found) order.push_back(m.stem + (m.heard ? " heard" : ""));
    EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "b heard", "d heard"}));
    EXPECT_FALSE(list_phone_messages(dir.file("none"), &found, &why));
    EXPECT_EQ(why, "No such file or directory");
}

TEST(PhoneMessages, TheFormatIsAnswerdsNoteInTheLog) {
    struct Case {
        const char* log;  // nullptr: no log
        const char* format;
    } cases[] = {
        {nullptr, "rockwell"},
        {"trace\nanswerd: voice format: ulaw\n", "ulaw"},
        {"answerd: voice format: alaw\r\nanswerd: voice format: s16", "s16"},
        {"voice format: ulaw\n", "rockwell"},  // answer's trace, not answerd's note
        {"answerd: voice format: nonsense\n", "rockwell"},
        {"answerd: voice format: ulawulawulawulawulawulaw\n", "rockwell"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log ? c.log : "no log");
        testsupport::TempDir dir;
        if (c.log) testsupport::write_file(dir.file("m.log"), c.log);
        EXPECT_STREQ(phone_message_format(dir.path(), "m").name, c.format);
    }
}

TEST(PhoneMessages, SetAsideWithItsFilesNeverOverAnother) {
    testsupport::TempDir dir;
    for (const char* f : {"m.msg", "m.log", "m.wav", "m.report", "n.msg"})
        testsupport::write_file(dir.file(f), f);
    std::string why;
    ASSERT_TRUE(set_aside(dir.path(), "m", &why)) << why;
    for (const char* f : {"m.msg", "m.log", "m.wav", "m.report"}) {
        EXPECT_EQ(testsupport::read_file(dir.file(std::string(kDeletedFolder) + "/" + f)), f);
        EXPECT_NE(access(dir.file(f).c_str(), F_OK), 0) << f;
    }
    // Made for the folder's group, whatever the umask, when the group may
    // change the folder it is in.
    testsupport::TempDir shared;
    ASSERT_EQ(chmod(shared.path().c_str(), 02770), 0);
    testsupport::write_file(shared.file("s.msg"), "s");
    mode_t mask = umask(022);
    EXPECT_TRUE(set_aside(shared.path(), "s", &why)) << why;
    umask(mask);
    struct stat st;
    ASSERT_EQ(stat(shared.file(kDeletedFolder).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0070, 0070u);
    // Out of the list and its count, the folder itself too.
    std::vector<PhoneMessage> listed;
    ASSERT_TRUE(list_phone_messages(dir.path(), &listed, &why)) << why;
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].stem, "n");
    // One of the same name set aside before stays as it was.
    testsupport::write_file(dir.file("m.msg"), "again");
    EXPECT_FALSE(set_aside(dir.path(), "m", &why));
    EXPECT_EQ(testsupport::read_file(dir.file("m.msg")), "again");
    EXPECT_EQ(testsupport::read_file(dir.file(std::string(kDeletedFolder) + "/m.msg")), "m.msg");
    // A link where the folder would be is not followed.
    testsupport::TempDir other;
    testsupport::TempDir box;
    testsupport::write_file(box.file("n.msg"), "n");
    ASSERT_EQ(symlink(other.path().c_str(), box.file(kDeletedFolder).c_str()), 0);
    EXPECT_FALSE(set_aside(box.path(), "n", &why));
    EXPECT_EQ(testsupport::read_file(box.file("n.msg")), "n");
}

}  // namespace
