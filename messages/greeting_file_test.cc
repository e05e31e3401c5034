// Which greeting file a call plays, for each format and each set of files
// the owner and answerd may have left: real files in a scratch directory.
#include "messages/greeting_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/pty_peer.h"

namespace {

TEST(GreetingFile, TheOwnersFileForRockwellOnlyTheFormatsOwnForTheOthers) {
    struct Case {
        const char* name;
        std::vector<const char*> files;  // what is in the directory
        const char* format;
        const char* played;
    };
    const Case cases[] = {
        {"only the owner's", {"greet1.msg"}, "rockwell", "greet1.msg"},
        {"both: the owner's wins", {"greet1.msg", "greet1.rockwell.msg"}, "rockwell", "greet1.msg"},
        {"only the made one", {"greet1.rockwell.msg"}, "rockwell", "greet1.rockwell.msg"},
        {"none: the owner's name, to be missed", {}, "rockwell", "greet1.msg"},
        {"the other greeting's does not count", {"greet2.rockwell.msg"}, "rockwell", "greet1.msg"},
        {"a V.253 format: its own", {"greet1.msg", "greet1.ulaw.msg"}, "ulaw", "greet1.ulaw.msg"},
        {"never Rockwell bytes to a V.253 modem",
         {"greet1.msg", "greet1.rockwell.msg"},
         "u8",
         "greet1.u8.msg"},
        {"another format's is not this one's", {"greet1.alaw.msg"}, "ulaw", "greet1.ulaw.msg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        for (const char* f : c.files) testsupport::write_file(dir.file(f), "x");
        EXPECT_EQ(greeting_file(dir.file("greet1.msg"), *find_voice_format(c.format)),
                  dir.file(c.played));
    }
}

// Whatever stands at the owner's name is the owner's, even a directory: the
// player then says what is wrong with it, as it always did.
TEST(GreetingFile, AnOddThingAtTheOwnersNameIsStillTheOwners) {
    testsupport::TempDir dir;
    ASSERT_EQ(mkdir(dir.file("greet2.msg").c_str(), 0755), 0);
    testsupport::write_file(dir.file("greet2.rockwell.msg"), "x");
    EXPECT_EQ(greeting_file(dir.file("greet2.msg"), rockwell_voice_format()),
              dir.file("greet2.msg"));
}

}  // namespace
