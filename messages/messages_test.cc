// Playing and recording messages against a scripted modem on a real
// pseudo-terminal, with real files and a real console (standard input
// replaced by a pipe the test types keys into).
#include "messages/messages.h"

#include "platform/console.h"
#include "tests/support/scripted_modem.h"
#include "tests/support/serial_port.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

using namespace std::chrono;
using testsupport::CaptureCout;
using testsupport::Chunk;
using testsupport::hex;
using testsupport::OpenPort;
using testsupport::Pty;
using testsupport::Reply;
using testsupport::says;
using testsupport::ScriptedModem;

namespace {

using Lines = std::vector<std::string>;

// Takes the length separately because these byte strings may contain NULs: S("\0\x03\0\x03", 4)
// holds four bytes, while building from the pointer alone would stop at the first NUL and give an
// empty string.
std::string S(const char* b, size_t n) { return std::string(b, n); }

using testsupport::voice_data;

// Gives each test its own pipe on descriptor 0, its own pseudo-terminal and its own folder. No
// console session exists until a test calls new_console(), so keys can be put into the pipe before
// the session starts.
class Messages : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(pipe(keys_), 0);
        saved_stdin_ = dup(0);
        ASSERT_GE(saved_stdin_, 0);
        ASSERT_GE(dup2(keys_[0], 0), 0);
    }
    void TearDown() override {
        // The modem goes first because its script may hold a presser() closure that writes to
        // keys_[1]; after the closes below, that number could belong to another file. The console
        // session ends next, while descriptor 0 is still the pipe it was started on.
        modem.stop();
        console_.reset();
        dup2(saved_stdin_, 0);
        close(saved_stdin_);
        close(keys_[0]);
        close(keys_[1]);
    }
    // A new console session reads standard input afresh.
    void new_console() {
        // Ends the old session before the new one is built; the assignment alone would construct
        // the second while the first is still alive.
        console_.reset();
        console_ = std::make_unique<platform::ConsoleSession>();
    }
    void press(char key) { ASSERT_EQ(write(keys_[1], &key, 1), 1); }
    // Copies the descriptor and the key instead of capturing the fixture, so a scripted Chunk can
    // carry the closure and press the key in the middle of an exchange. The closure is usable only
    // while the pipe is open.
    std::function<void()> presser(char key) {
        int fd = keys_[1];
        return [fd, key] { (void)!write(fd, &key, 1); };
    }

    // Declared before port and modem, which are both built from it: members are constructed in
    // this order and destroyed in reverse, so the pseudo-terminal outlives its two users.
    Pty pty;
    OpenPort port{pty};
    ScriptedModem modem{pty};
    testsupport::TempDir dir;

private:
    // GoogleTest runs TearDown even when SetUp stopped at a failed assertion; with -1 here, the
    // dup2 and close calls on descriptors never obtained fail without touching others.
    int keys_[2] = {-1, -1};
    int saved_stdin_ = -1;
    std::unique_ptr<platform::ConsoleSession> console_;
};

// ------------------------------------------------------------- playback

Lines playback_trace(const std::string& name,
                     const std::optional<std::string>& complaint = std::nullopt) {
    // Five lines precede the place of a complaint, so it lands at index 5 and the trace grows from
    // seven lines to eight. The unplayable-file test relies on that index.
    Lines l{"sending: AT#VLS=2", "got:1", "sending: AT#VTX", "got:3",
            "Playing file " + name + "..."};
    if (complaint) l.push_back(*complaint);
    l.insert(l.end(), {"Stopped playing.", "got:2"});
    return l;
}

struct PlayCase {
    const char* name;
    std::string content;
    // What the modem must get as data; the content itself unless stated.
    std::string played = content;
};

void PrintTo(const PlayCase& c, std::ostream* os) { *os << c.name; }

class Playback : public Messages, public ::testing::WithParamInterface<PlayCase> {};

TEST_P(Playback, SendsTheFileInLineFormBetweenTheConnectAndDleEtx) {
    ASSERT_NE(port.id(), 0);
    new_console();
    std::string path = dir.file("greeting.msg");
    testsupport::write_file(path, GetParam().content);
    modem.start();
    Lines trace;
    {
        CaptureCout cap;
        playmsg(port.id(), path.c_str());
        trace = cap.lines();
    }
    modem.stop();
    ASSERT_EQ(modem.played().size(), 1u) << "no DLE ETX after the data";
    EXPECT_EQ(hex(modem.played()[0]), hex(GetParam().played));
    EXPECT_EQ(modem.lines(), (Lines{"AT#VLS=2", "AT#VTX"}));
    EXPECT_EQ(trace, playback_trace(path));
    EXPECT_EQ(modem.early_bytes(), "") << "data went out before the modem's CONNECT";
    std::string all = modem.received();
    EXPECT_EQ(hex(all.substr(all.size() - 2)), "10 03");
}

// A DLE is read together with the byte after it. In lone_dle_after_a_pair, 10 10 10 35 holds one
// complete pair and a third DLE followed by '5', so the third is doubled and 10 10 10 10 35 goes
// out. Literals are split after a hex escape where the next character is a hex digit, since
// "\x105" would be taken as one escape.
INSTANTIATE_TEST_SUITE_P(
    Files, Playback,
    ::testing::Values(PlayCase{"empty", ""}, PlayCase{"one_byte", "v"},
                      PlayCase{"doubled_dle", std::string("\x10\x10", 2)},
                      PlayCase{"dle_pairs_nul_cr", std::string("\x10\x10\0\r\nOK\r\x10\x10", 10)},
                      PlayCase{"nine_kilobytes", voice_data(9000, 7)},
                      // A recording cut short by a full disk inside a doubled
                      // DLE: the pair is completed, so DLE ETX still ends it.
                      PlayCase{"cut_inside_a_doubled_dle", S("ab\x10", 3), S("ab\x10\x10", 4)},
                      // Not a message file: its end-of-data code and the
                      // command after it stay voice data, so the modem never
                      // leaves transmission before our own DLE ETX.
                      PlayCase{"dle_etx_then_a_command",
                               "ab\x10\x03"
                               "ATDT5551234\r",
                               "ab\x10\x10\x03"
                               "ATDT5551234\r"},
                      PlayCase{"lone_dle_after_a_pair",
                               "\x10\x10\x10"
                               "5",
                               "\x10\x10\x10\x10"
                               "5"}),
    [](const ::testing::TestParamInfo<PlayCase>& info) { return std::string(info.param.name); });

// Each bad path must still produce a full exchange: the same commands, one complaint, and an empty
// message closed by DLE ETX. One modem serves all cases in turn, so its list of played messages
// grows.
TEST_F(Messages, AFileThatCannotBePlayedIsReportedAndPlayedAsEmpty) {
    ASSERT_NE(port.id(), 0);
    new_console();
    std::string fifo = dir.file("fifo.msg");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    struct Case {
        std::string path;
        std::string reason;
    } cases[] = {
        {dir.file("missing.msg"), std::strerror(ENOENT)},
        {dir.path(), std::strerror(EISDIR)},
        {fifo, "not a regular file"},  // opening it for reading would wait for a writer
    };
    modem.start();
    for (const Case& c : cases) {
        size_t played_before = modem.played().size();
        Lines trace;
        {
            CaptureCout cap;
            playmsg(port.id(), c.path.c_str());
            trace = cap.lines();
        }
        ASSERT_EQ(trace.size(), playback_trace(c.path).size() + 1) << c.path;
        // The complaint is taken from the trace and put back into the expected one, which checks
        // the lines around it; its wording is checked only for the path and the reason below.
        std::string complaint = trace[5];
        EXPECT_EQ(trace, playback_trace(c.path, complaint)) << c.path;
        EXPECT_NE(complaint.find(c.path), std::string::npos) << complaint;
        EXPECT_NE(complaint.find(c.reason), std::string::npos) << complaint;
        Lines played = modem.played();
        ASSERT_EQ(played.size(), played_before + 1) << c.path << ": no DLE ETX";
        EXPECT_EQ(played.back(), "") << c.path;
    }
}

// ------------------------------------------------------------- recording

const Lines kRecordingCommands{
    "AT#VLS=2", "AT#VBT=12", "AT#VTS=[1000,0,7]", "AT#VLS=3", "AT#VBS=4", "AT#VRX", "ATX", "ATV"};

Lines recording_trace(const std::string& name, const Lines& during,
                      const char* tone_code = "got:1") {
    // Thirteen fixed lines, then the lines in during, then the four of ATX and ATV that close
    // every recording. A tone_code of "got:0" is for the tests where the record tone's answer
    // comes late or not at all.
    Lines l{"sending: AT#VLS=2",
            "got:1",
            "sending: AT#VBT=12",
            "got:1",
            "sending: AT#VTS=[1000,0,7]",
            tone_code,
            "sending: AT#VLS=3",
            "got:1",
            "sending: AT#VBS=4",
            "got:1",
            "Recording into file " + name + "...  (press any key to stop)",
            "sending: AT#VRX",
            "got:3"};
    l.insert(l.end(), during.begin(), during.end());
    l.insert(l.end(), {"sending: ATX", "got:1", "sending: ATV", "got:1"});
    return l;
}

// What the modem sends after AT#VRX: its CONNECT (whose CR LF is the start of
// the voice data), then the arrivals 30 ms apart.
Reply voice_reply(const std::vector<std::string>& arrivals) {
    Reply r = says("\r\nCONNECT\r\n");
    for (const std::string& a : arrivals) r.push_back(Chunk{a, milliseconds(30)});
    return r;
}

// A case gives the stream as arrivals and what must come of it: the bytes kept, and the event's
// code, which is the byte after the unpaired DLE read as a signed char, so '5' gives 53 and 0x80
// gives -128.
struct RecordCase {
    const char* name;
    std::vector<std::string> arrivals;
    std::string file;  // after the CR LF that follows CONNECT
    int code;
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

// Records one message and stops the modem.
class Recorder : public Messages {
protected:
    struct Result {
        int code;
        Lines trace;
        std::string file;
    };
    // Good for one recording per modem: it stops the modem, and it compares all commands received
    // so far with one full set. The test that records several times on one modem calls recordmsg
    // directly.
    Result record(const std::string& path, bool read_back = true) {
        Result r;
        {
            CaptureCout cap;
            r.code = recordmsg(port.id(), path.c_str());
            r.trace = cap.lines();
        }
        modem.stop();
        if (read_back) r.file = testsupport::read_file(path);
        EXPECT_EQ(modem.lines(), kRecordingCommands) << "ATX and ATV must follow every ending";
        return r;
    }
};

class Recording : public Recorder, public ::testing::WithParamInterface<RecordCase> {};

}  // namespace

TEST_P(Recording, WritesTheStreamUntilTheModemsEvent) {
    const RecordCase& c = GetParam();
    ASSERT_NE(port.id(), 0);
    new_console();
    modem.on("AT#VRX", voice_reply(c.arrivals));
    modem.start();
    std::string path = dir.file("test.msg");
    Result r = record(path);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(hex(r.file), hex("\r\n" + c.file));
    EXPECT_EQ(r.trace, recording_trace(path, {"Stopped recording because we got a: " +
                                              std::to_string(c.code)}));
}

// In doubled_dle_split the arrivals are 61 62 10, then 10 63 64, then 10, then 73. The first DLE
// is paired by the next arrival and both bytes are kept; the third stands alone until 's' comes,
// which ends the recording with 115. The file gets 61 62 10 10 63 64 and neither byte of the
// event. A 03 or 00 without a DLE before it is data.
INSTANTIATE_TEST_SUITE_P(
    Streams, Recording,
    ::testing::Values(RecordCase{"doubled_dle_then_key_5",
                                 {S("\x41\x10\x10\x42", 4), S("\x10"
                                                              "5",
                                                              2)},
                                 S("\x41\x10\x10\x42", 4),
                                 53},
                      RecordCase{"dle_etx", {"voice", S("\x10\x03", 2)}, "voice", 3},
                      RecordCase{"code_0x80_is_negative", {S("xy\x10\x80", 4)}, "xy", -128},
                      RecordCase{"code_0xff_is_minus_one", {S("xy\x10\xff", 4)}, "xy", -1},
                      RecordCase{"nul_and_etx_are_data",
                                 {S("\0\x03\0\x03", 4), S("\x10#", 2)},
                                 S("\0\x03\0\x03", 4),
                                 35},
                      RecordCase{"doubled_dle_split",
                                 {S("ab\x10", 3),
                                  S("\x10"
                                    "cd",
                                    3),
                                  S("\x10", 1), "s"},
                                 S("ab\x10\x10"
                                   "cd",
                                   6),
                                 115},
                      RecordCase{"event_split_from_dle", {S("ab\x10", 3), "9"}, "ab", 57},
                      RecordCase{"bytes_after_the_event_are_not_recorded",
                                 {S("ab\x10"
                                    "5zz",
                                    6)},
                                 "ab",
                                 53},
                      RecordCase{"many_arrivals",
                                 {voice_data(4000, 1), voice_data(4000, 2), voice_data(4000, 3),
                                  S("\x10*", 2)},
                                 voice_data(4000, 1) + voice_data(4000, 2) + voice_data(4000, 3),
                                 42}),
    [](const ::testing::TestParamInfo<RecordCase>& info) { return std::string(info.param.name); });

namespace {
class RecordingKeys : public Recorder {};
}  // namespace

TEST_F(RecordingKeys, AKeyPendingAtTheStartEndsTheFirstPassAndStaysPending) {
    ASSERT_NE(port.id(), 0);
    press('k');
    new_console();
    // A modem that would go on for a while and then end on its own: a
    // recording that missed the key ends with its code, not with 0.
    std::vector<std::string> stream(20, "vvvvvvvv");
    stream.push_back(S("\x10\x03", 2));
    modem.on("AT#VRX", voice_reply(stream));
    modem.start();
    std::string path = dir.file("test.msg");
    Result r = record(path);
    EXPECT_EQ(r.code, kStopKeyPending);
    EXPECT_EQ(r.trace, recording_trace(path, {}));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << "the message file was not created";
    // One byte is allowed: the first pass may store a byte before it notices the key, and no
    // second pass may follow.
    EXPECT_LE(r.file.size(), 1u) << hex(r.file);
    ASSERT_TRUE(kbhit()) << "the key was taken";  // else getch would wait for ever
    EXPECT_EQ(getch(), 'k');
}

TEST_F(RecordingKeys, AKeyWhileWaitingForTheByteAfterDleStopsWith113) {
    ASSERT_NE(port.id(), 0);
    new_console();
    // The stream stops on a DLE, so the recorder is left waiting for its second byte when the key
    // comes 300 ms later.
    Reply reply = voice_reply({S("ab\x10", 3)});
    reply.push_back(Chunk{"", milliseconds(300), presser('k')});  // the modem then says nothing
    modem.on("AT#VRX", reply);
    modem.start();
    std::string path = dir.file("test.msg");
    Result r = record(path);
    EXPECT_EQ(r.code, kStopKeyDuringEscape);
    EXPECT_EQ(hex(r.file), hex("\r\nab")) << "the DLE without its code must not be written";
    EXPECT_EQ(r.trace, recording_trace(path, {}));
    // Unlike a key that is pending at the start, this one is consumed, so the caller finds no key
    // waiting.
    EXPECT_FALSE(kbhit()) << "the key that stopped the recording is still pending";
}

TEST_F(RecordingKeys, ALateRecordToneIsWaitedFor) {
    ASSERT_NE(port.id(), 0);
    new_console();
    // Longer than two idle limits of about a second each.
    modem.on("AT#VTS=[1000,0,7]", says("\r\nOK\r\n", 3000));
    modem.on("AT#VRX", voice_reply({S("tone\x10\x03", 6)}));
    modem.start();
    std::string path = dir.file("test.msg");
    Result r = record(path);
    EXPECT_EQ(r.code, 3);
    // got:0 stays in the trace although the OK arrives after 3000 ms; the wait goes on without
    // printing a second line, and only then may AT#VLS=3 be sent.
    EXPECT_EQ(r.trace, recording_trace(path, {"Stopped recording because we got a: 3"}, "got:0"));
    EXPECT_EQ(modem.early_bytes(), "") << "went on before the tone's answer came";
    EXPECT_EQ(hex(r.file), hex("\r\ntone"));
}

TEST_F(RecordingKeys, AKeyEndsTheWaitForTheRecordToneAndThenTheRecording) {
    ASSERT_NE(port.id(), 0);
    new_console();
    // The one key does two jobs: it ends the wait for the tone's answer after 1500 ms and, left
    // unread, ends the recording on its first pass. That is why got:0 is followed by the remaining
    // commands and the result is kStopKeyPending.
    modem.on("AT#VTS=[1000,0,7]",
             Reply{Chunk{"", milliseconds(1500), presser('k')}});  // no answer, a key
    // If the recording missed the key, this stream would run for about 630 ms and end with code 3,
    // so the test would fail instead of hanging.
    std::vector<std::string> stream(20, "vvvvvvvv");
    stream.push_back(S("\x10\x03", 2));
    modem.on("AT#VRX", voice_reply(stream));
    modem.start();
    std::string path = dir.file("test.msg");
    Result r = record(path);
    EXPECT_EQ(r.code, kStopKeyPending);
    EXPECT_EQ(r.trace, recording_trace(path, {}, "got:0"));
    EXPECT_LE(r.file.size(), 1u) << hex(r.file);
    ASSERT_TRUE(kbhit()) << "the key was taken";  // else getch would wait for ever
    EXPECT_EQ(getch(), 'k');
}

// ------------------------------------------------------------- recording failures

namespace {

class RecordingFailure : public Recorder {
protected:
    // The trace without the complaint lines, and the complaints.
    static void split(const Lines& trace, Lines* rest, Lines* complaints) {
        // rfind with position 0 matches only at the start of the line. Lines are appended, so both
        // outputs must be empty on entry for an exact comparison.
        for (const std::string& l : trace)
            (l.rfind("Cannot ", 0) == 0 ? complaints : rest)->push_back(l);
    }
};

}  // namespace

TEST_F(RecordingFailure, AFileThatCannotBeCreatedIsReportedOnceAndTheCallGoesOn) {
    ASSERT_NE(port.id(), 0);
    new_console();
    std::string plain = dir.file("plain");
    testsupport::write_file(plain, "x");
    ASSERT_EQ(mkdir(dir.file("taken.msg").c_str(), 0755), 0);
    std::vector<std::string> paths = {dir.file("no-such-dir/test.msg"), plain + "/test.msg",
                                      dir.file("taken.msg")};
    if (geteuid() != 0) {  // root may write into a read-only directory
        ASSERT_EQ(mkdir(dir.file("read-only").c_str(), 0555), 0);
        paths.push_back(dir.file("read-only/test.msg"));
    }
    modem.on("AT#VRX", voice_reply({"voice", S("\x10"
                                               "5",
                                               2)}));
    modem.start();
    for (const std::string& path : paths) {
        // The command list is cumulative over the paths; the count taken here marks where this
        // recording's commands begin.
        size_t lines_before = modem.lines().size();
        Lines trace;
        int code;
        {
            CaptureCout cap;
            code = recordmsg(port.id(), path.c_str());
            trace = cap.lines();
        }
        Lines rest, complaints;
        split(trace, &rest, &complaints);
        EXPECT_EQ(code, 53) << path;
        EXPECT_EQ(rest, recording_trace(path, {"Stopped recording because we got a: 53"})) << path;
        ASSERT_EQ(complaints.size(), 1u) << path;
        EXPECT_NE(complaints[0].find(path), std::string::npos) << complaints[0];
        Lines sent = modem.lines();
        EXPECT_EQ(Lines(sent.begin() + long(lines_before), sent.end()), kRecordingCommands) << path;
    }
    modem.stop();
}

TEST_F(RecordingFailure, AWriteFailureKeepsWhatWasWrittenAndTheRecordingRunsToItsEnd) {
    ASSERT_NE(port.id(), 0);
    new_console();
    // A file size limit: writes stop part of the way through the stream.
    constexpr rlim_t kLimit = 10000;
    rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Without this, the first write past the limit would kill the process, since the default
    // action of SIGXFSZ is to terminate. Ignored, it leaves write to fail with EFBIG.
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old;
    // Only the soft limit is lowered, so the old value can be set again without privileges.
    lim.rlim_cur = kLimit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);

    std::string data = voice_data(30000, 9);
    std::vector<std::string> arrivals;
    // Slices of 3000 bytes put the limit inside an arrival: CR LF and three slices make 9002
    // bytes, and the fourth slice is cut after 998.
    for (size_t i = 0; i < data.size(); i += 3000) arrivals.push_back(data.substr(i, 3000));
    arrivals.push_back(
        S("\x10"
          "5",
          2));
    modem.on("AT#VRX", voice_reply(arrivals));
    modem.start();
    std::string path = dir.file("test.msg");
    Result r = record(path);
    // Both settings belong to the whole process, so they are undone before any check; a fatal
    // assertion placed earlier would leave them in force for the following tests.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);

    Lines rest, complaints;
    split(r.trace, &rest, &complaints);
    EXPECT_EQ(r.code, 53);
    EXPECT_EQ(rest, recording_trace(path, {"Stopped recording because we got a: 53"}));
    ASSERT_EQ(complaints.size(), 1u);
    EXPECT_NE(complaints[0].find(path), std::string::npos) << complaints[0];
    EXPECT_EQ(hex(r.file), hex(("\r\n" + data).substr(0, kLimit)))
        << "the bytes written before the failure";
    EXPECT_NE(complaints[0].find(std::to_string(kLimit)), std::string::npos)
        << "the complaint does not say how much was kept: " << complaints[0];
}

TEST_F(RecordingFailure, AFailureSeenOnlyAtCloseIsReportedOnce) {
    ASSERT_NE(port.id(), 0);
    new_console();
    modem.on("AT#VRX", voice_reply({"short", S("\x10\x03", 2)}));
    modem.start();
    // The few bytes wait in the buffer until the close, whose write the file
    // size limit cuts short.
    rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old;
    // The file would hold seven bytes, CR LF and "short"; with a limit of 3, only CR, LF and 's'
    // reach it, and the failure appears after the event has already ended the recording.
    lim.rlim_cur = 3;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    std::string path = dir.file("test.msg");
    Result r = record(path);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);
    Lines rest, complaints;
    split(r.trace, &rest, &complaints);
    // The code was settled before the close, so the failure there adds one complaint and changes
    // neither the code nor the rest of the trace.
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(rest, recording_trace(path, {"Stopped recording because we got a: 3"}));
    ASSERT_EQ(complaints.size(), 1u);
    EXPECT_NE(complaints[0].find(path), std::string::npos) << complaints[0];
    EXPECT_EQ(r.file, "\r\ns");
}
