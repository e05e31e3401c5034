// The answering machine as a process: build/answer run with COM3 on a real
// pseudo-terminal whose master the test plays as a scripted voice modem, in
// a temporary directory holding the greetings.
#include "tests/support/answer_process.h"
#include "tests/support/scripted_modem.h"
#include "version.h"

#include "modem/framing.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono;
using testsupport::Answer;
using testsupport::Chunk;
using testsupport::Pty;
using testsupport::Reply;
using testsupport::says;
using testsupport::ScriptedModem;

namespace {

using Lines = std::vector<std::string>;

// The set-up commands in the order they are expected on the line. AT#VSS=2 has to stay last,
// because Call::script makes the modem ring after the answer to that command unless a test names
// another.
const Lines kInit{"AT",       "ATV1",      "AT-SDR=7",  "AT#CLS=8", "AT#VBS=4",
                  "ATS30=60", "AT#BDR=16", "AT#VSP=20", "AT#VSD=1", "AT#VSS=2"};

// Gives two console lines for each command, the command and the number its answer is reported as.
// Without codes every answer is expected to be 1 (OK); otherwise codes needs an entry for each
// command, since codes[i] is not checked. {"ATA"} with {2} gives "sending: ATA" and "got:2".
Lines trace_of(const Lines& commands, const std::vector<int>& codes) {
    Lines l;
    for (size_t i = 0; i < commands.size(); ++i) {
        l.push_back("sending: " + commands[i]);
        l.push_back("got:" + std::to_string(codes.empty() ? 1 : codes[i]));
    }
    return l;
}

// What the console shows for one file played to the caller. Just two of these lines are commands,
// AT#VLS=2 and AT#VTX, and the CallerGone test counts on that when it takes playbacks out of a
// command list.
Lines playback(const std::string& name) {
    return {
        "sending: AT#VLS=2", "got:1", "sending: AT#VTX", "got:3", "Playing file " + name + "...",
        "Stopped playing.",  "got:2"};
}

using testsupport::voice_data;

// The braces make a string of the two characters, DLE and then code. With parentheses the first
// argument would be taken as a repeat count.
std::string dle(char code) { return std::string{char(framing::DLE), code}; }

// A call: the modem answers every command, rings `ring` after the last set-up
// command, takes the call with VCON and, while recording, sends `voice` and
// then DLE + `stop` (none when stop is 0).
class Call : public ::testing::Test {
protected:
    // The greetings must be on disk before a test starts the program. Their contents are kept as
    // well, to be compared with what the modem was given to play.
    void SetUp() override {
        greet1 = voice_data(700, 1);
        greet2 = voice_data(300, 2);
        testsupport::write_file(dir.file("greet1.msg"), greet1);
        testsupport::write_file(dir.file("greet2.msg"), greet2);
    }

    // last_setup: the command after whose answer the modem starts ringing.
    void script(const Reply& ring, const std::string& voice, char stop,
                const std::string& last_setup = "AT#VSS=2",
                const std::string& answer = "\r\nOK\r\n") {
        // The ring is part of the answer to the last set-up command, so it cannot come while
        // set-up is still going on. An empty ring leaves just the answer, and the phone never
        // rings.
        Reply after_setup = says(answer);
        after_setup.insert(after_setup.end(), ring.begin(), ring.end());
        modem.on(last_setup, after_setup);
        modem.on("ATA", says("\r\nVCON\r\n"));
        Reply recording = says("\r\nCONNECT\r\n");
        recording.push_back(Chunk{voice, milliseconds(20)});
        // The event follows the voice data in the same stream, as DLE and one character. With stop
        // 0 the recording has no event to end it, so a test must end it by a key or the length
        // limit.
        if (stop) recording.push_back(Chunk{dle(stop), milliseconds(20)});
        modem.on("AT#VRX", recording);
        // Started last, when all the replies are in place. Tests call script() before they create
        // the Answer process, so that its first command finds a modem.
        modem.start();
    }

    // modem is built from pty, so pty has to be declared before it; it is then also destroyed
    // after it.
    testsupport::TempDir dir;
    Pty pty;
    ScriptedModem modem{pty};
    std::string greet1, greet2;
};

// The trace up to the recording's ATV: after_init follows the set-up
// commands, ringing follows "waiting for ring...".
Lines call_until_recorded(const Lines& after_init, const Lines& ringing,
                          const Lines& after_recording_stop) {
    // Puts together the part that whole calls have in common, in the order of the call: set-up,
    // waiting, answering, first greeting, preparing to record, recording, and the two commands
    // after it. The three parameters are the places where tests differ; everything else is fixed
    // here, so a change to the call's sequence is made once.
    Lines l = trace_of(kInit, {});
    l.insert(l.end(), after_init.begin(), after_init.end());
    l.push_back("waiting for ring... (or press any key)");
    l.insert(l.end(), ringing.begin(), ringing.end());
    // ATA is answered by VCON, which the console reports as 2, while the two commands before it
    // get OK, reported as 1.
    for (const std::string& s : trace_of({"AT#CLS=8", "AT#BDR=16", "ATA"}, {1, 1, 2}))
        l.push_back(s);
    for (const std::string& s : playback("greet1.msg")) l.push_back(s);
    for (const std::string& s :
         trace_of({"AT#VLS=2", "AT#VBT=12", "AT#VTS=[1000,0,7]", "AT#VLS=3", "AT#VBS=4"}, {}))
        l.push_back(s);
    l.push_back("Recording into file test.msg...  (press any key to stop)");
    l.push_back("sending: AT#VRX");
    l.push_back("got:3");
    for (const std::string& s : after_recording_stop) l.push_back(s);
    for (const std::string& s : trace_of({"ATX", "ATV"}, {})) l.push_back(s);
    return l;
}

// For calls answered without counted rings before the last one and without extra set-up. The trace
// stops after ATV, so a test adds the lines it expects from there on or compares only the
// beginning.
Lines whole_call(int ring_type, const Lines& after_recording_stop) {
    return call_until_recorded({}, {"Got ring type " + std::to_string(ring_type)},
                               after_recording_stop);
}

// A whole call in which the caller presses 5; ringing is what the console
// shows between "waiting for ring..." and the answer.
Lines full_call(const Lines& after_init, const Lines& ringing) {
    // The recording's end is reported by character code and the key by the character itself: '5'
    // is 53. Then come the second greeting, the replay of the caller's own message and the
    // hang-up.
    Lines l = call_until_recorded(after_init, ringing, {"Stopped recording because we got a: 53"});
    l.push_back("User pressed: 5");
    for (const std::string& s : playback("greet2.msg")) l.push_back(s);
    for (const std::string& s : playback("test.msg")) l.push_back(s);
    l.push_back("sending: ath");
    l.push_back("got:1");
    return l;
}

// The commands a trace shows going out, in order.
Lines commands_of(const Lines& trace) {
    Lines c;
    // "sending: " has nine characters, so substr(9) leaves the bare command: "sending: ATA"
    // becomes "ATA". Answers and messages are dropped.
    for (const std::string& l : trace)
        if (l.rfind("sending: ", 0) == 0) c.push_back(l.substr(9));
    return c;
}

// Every command of a whole call, read from its golden trace; after_init as
// for full_call.
Lines whole_call_commands(const Lines& after_init = {}) {
    // The ringing lines hold no commands, so they can be left empty here. after_init does matter,
    // as it may contain AT#CID=1. Taking the commands from the same trace keeps the two
    // expectations from drifting apart.
    return commands_of(full_call(after_init, {}));
}

}  // namespace

// Checks one call from every side: the console, the commands that reached the modem, the recorded
// file, the data played, and the port's settings afterwards.
TEST_F(Call, OneWholeCallTracedLineByLine) {
    // What a login left on the port, to be put back at the end.
    termios cooked = pty.slave_settings();
    // These flags and the speed are set explicitly so that settings left over from the call would
    // show up as a difference at the end.
    cooked.c_lflag |= ICANON | ECHO | ISIG;
    cooked.c_oflag |= OPOST | ONLCR;
    cooked.c_iflag |= ICRNL | IXON;
    cooked.c_cflag |= HUPCL;
    cfsetospeed(&cooked, B9600);
    cfsetispeed(&cooked, B9600);
    pty.set_slave_settings(cooked);
    // Read back instead of reusing cooked, because a terminal may accept a request without keeping
    // each setting. The comparison must start from what the port really holds.
    termios before = pty.slave_settings();
    // If the old file were written over without being cut to the new length, a tail of 'o' would
    // remain and the comparison of test.msg would fail.
    testsupport::write_file(dir.file("test.msg"), std::string(20000, 'o'));  // last call's, longer

    std::string voice = voice_data(5000, 3);
    script(says("\r\nRING2\r\n", 200), voice, '5');
    Answer answer(dir.path(), pty.slave_path());
    // The process needs the modem's answers until it ends, so it is waited for first. The modem is
    // stopped next, and only then is what it received looked at.
    int status = answer.wait();
    modem.stop();

    EXPECT_EQ(answer.lines(), full_call({}, {"Got ring type 2"}));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(answer.err(), "");

    // The console shows what the program says it sends; this list is what arrived at the other end
    // of the port. Both must agree with the same trace.
    EXPECT_EQ(modem.lines(), whole_call_commands());
    EXPECT_EQ(modem.early_bytes(), "") << "a command went out before the answer to the one before";
    std::string recorded = "\r\n" + voice;  // from the CR LF after CONNECT
    // Compared as hex so that a failure can be read, as voice data is binary.
    EXPECT_EQ(testsupport::hex(testsupport::read_file(dir.file("test.msg"))),
              testsupport::hex(recorded))
        << "test.msg is not exactly this call's recording";
    Lines played = modem.played();
    // An ASSERT, since the lines below index into the list. The order counts too: first greeting,
    // second greeting, then the recording just made, with its leading CR LF.
    ASSERT_EQ(played.size(), 3u);
    EXPECT_EQ(played[0], greet1);
    EXPECT_EQ(played[1], greet2);
    EXPECT_EQ(played[2], recorded);

    termios after = pty.slave_settings();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
}

// One way for the modem to announce a call. type is the number expected after "Got ring type": a
// plain RING is 0, RING1 is 1 and RING3 is 3.
struct RingCase {
    const char* name;
    Reply modem_says;  // after the last set-up command's OK
    int type;
};

// googletest finds this by argument type and prints the name on a failure; without it the struct
// would be shown as raw bytes. The other case types have one for the same reason.
void PrintTo(const RingCase& c, std::ostream* os) { *os << c.name; }

// Call already derives from ::testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class Rings : public Call, public ::testing::WithParamInterface<RingCase> {};

// The recording ends with DLE ETX here. Only the beginning of the trace is compared, up to the
// ring type, as the rest of the call does not depend on how it was announced.
TEST_P(Rings, TheRingTypeIsReportedAndOtherAnswersAreWaitedPast) {
    script(GetParam().modem_says, "v", 0x03);
    Answer answer(dir.path(), pty.slave_path());
    int status = answer.wait();
    EXPECT_EQ(status, 0);
    Lines l = answer.lines();
    Lines expected_head = trace_of(kInit, {});
    expected_head.push_back("waiting for ring... (or press any key)");
    expected_head.push_back("Got ring type " + std::to_string(GetParam().type));
    // Has to come before the next check, which builds a range of this length from l and would run
    // past its end if the trace were shorter.
    ASSERT_GE(l.size(), expected_head.size());
    EXPECT_EQ(Lines(l.begin(), l.begin() + long(expected_head.size())), expected_head);
    ASSERT_FALSE(l.empty());
    // The last answer is the OK to the hang-up, so the call went on to its end after the ring.
    EXPECT_EQ(l.back(), "got:1");
}

// Besides the ring texts themselves, one case sends CONNECT, OK and VCON first, none of which may
// be taken for a ring, and one stays silent for 1.8 s before ringing. The names become parts of
// test names, where googletest takes only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Texts, Rings,
    ::testing::Values(RingCase{"ring", says("\r\nRING\r\n", 100), 0},
                      RingCase{"ring1", says("\r\nRING1\r\n", 100), 1},
                      RingCase{"ring3", says("\r\nRING3\r\n", 100), 3},
                      RingCase{"other_answers_first",
                               Reply{Chunk{"\r\nCONNECT\r\n", milliseconds(100)},
                                     Chunk{"\r\nOK\r\n", milliseconds(50)},
                                     Chunk{"\r\nVCON\r\n", milliseconds(50)},
                                     Chunk{"\r\nRING1\r\n", milliseconds(50)}},
                               1},
                      RingCase{"after_a_silence", says("\r\nRING3\r\n", 1800), 3}),
    [](const ::testing::TestParamInfo<RingCase>& info) { return std::string(info.param.name); });

// With no ring at all, the key alone makes the program answer, and the type is then reported as 0.
// After that the call must run like any other, down to the last command.
TEST_F(Call, AKeyAnswersWhenTheModemNeverRings) {
    script({}, "v", 0x03);
    Answer answer(dir.path(), pty.slave_path());
    answer.press("x");
    answer.close_keys();
    int status = answer.wait();
    modem.stop();
    EXPECT_EQ(status, 0);
    Lines expected = whole_call(0, {"Stopped recording because we got a: 3"});
    // The expected trace ends with ATV, so only that much of the console is compared. The
    // playbacks and the hang-up after it are covered by the check of the modem's commands.
    Lines l = answer.lines();
    ASSERT_GE(l.size(), expected.size());
    EXPECT_EQ(Lines(l.begin(), l.begin() + long(expected.size())), expected);
    EXPECT_EQ(modem.lines(), whole_call_commands());
}

struct KeyCase {
    const char* name;
    char code;
    const char* reported;  // nullptr: no "User pressed" line
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class CallersKey : public Call, public ::testing::WithParamInterface<KeyCase> {};

// The code always ends the recording, but only a digit, '#' or '*' among these cases is reported
// as a key. The commands stay the same whatever the code, so the second greeting and the replay
// follow even after 'q' or 's'.
TEST_P(CallersKey, IsReportedOnlyForTouchToneKeys) {
    const KeyCase& c = GetParam();
    script(says("\r\nRING\r\n", 50), "voice", c.code);
    Answer answer(dir.path(), pty.slave_path());
    int status = answer.wait();
    modem.stop();
    EXPECT_EQ(status, 0);
    Lines l = answer.lines();
    // The code is expected as a signed char, whatever the sign of plain char on the platform: 0x03
    // is printed as 3 and 0xA3 as -93.
    Lines expected = whole_call(0, {"Stopped recording because we got a: " +
                                    std::to_string(int(static_cast<signed char>(c.code)))});
    if (c.reported) expected.push_back(c.reported);
    // The next playback's first command is added so that a case without a reported key proves
    // something: a "User pressed" line in between would push this line down and fail the
    // comparison.
    expected.push_back("sending: AT#VLS=2");
    ASSERT_GE(l.size(), expected.size());
    EXPECT_EQ(Lines(l.begin(), l.begin() + long(expected.size())), expected);
    EXPECT_EQ(modem.lines(), whole_call_commands());
}

// '"' is the character just below '#' and ':' the one just above '9', so a range check that is off
// by one on either side would show. The high byte covers codes that are negative as a signed char.
INSTANTIATE_TEST_SUITE_P(Codes, CallersKey,
                         ::testing::Values(KeyCase{"digit_5", '5', "User pressed: 5"},
                                           KeyCase{"hash", '#', "User pressed: #"},
                                           KeyCase{"star", '*', "User pressed: *"},
                                           KeyCase{"digit_9", '9', "User pressed: 9"},
                                           KeyCase{"digit_0", '0', "User pressed: 0"},
                                           KeyCase{"quote_below_hash", '"', nullptr},
                                           KeyCase{"colon_above_9", ':', nullptr},
                                           KeyCase{"etx", 0x03, nullptr},
                                           KeyCase{"q", 'q', nullptr}, KeyCase{"s", 's', nullptr},
                                           KeyCase{"high_byte", char(0xA3), nullptr}),
                         [](const ::testing::TestParamInfo<KeyCase>& info) {
                             // Test names have to be unique within the suite, which is why the
                             // cases carry a name of their own and the character is not used.
                             return std::string(info.param.name);
                         });

// The command line is read before anything is opened: help, the version and
// every usage error leave the port (here a pty in cooked mode at 4,800 bit/s,
// as a login leaves it) exactly as it was, with nothing sent on it.
class CommandLine : public ::testing::Test {
protected:
    void SetUp() override {
        termios cooked = pty.slave_settings();
        cooked.c_lflag |= ICANON | ECHO;
        cfsetospeed(&cooked, B4800);
        cfsetispeed(&cooked, B4800);
        pty.set_slave_settings(cooked);
        // Read back after setting, so that run() compares the port with what it really held before
        // the program started.
        before = pty.slave_settings();
    }

    // Runs answer with args; returns its exit status after checking that the
    // port was left alone.
    int run(const std::vector<std::string>& args, std::string* out, std::string* err) {
        // The port is passed to the program here as in a real call, so the program could open it.
        // That it does not touch it is what the checks below establish.
        Answer answer(dir.path(), pty.slave_path(), args);
        int status = answer.wait();
        *out = answer.out();
        *err = answer.err();
        // Many command lines go through this one function, so the failure messages carry the
        // arguments to show which run went wrong.
        std::string what = "answer";
        for (const std::string& a : args) what += " " + a;
        // No scripted modem is attached in this fixture, so anything the program sent is still
        // waiting at the other end of the pty and can be read here directly.
        EXPECT_EQ(pty.read_until_quiet(std::chrono::milliseconds(100)), "")
            << what << " sent something on the port";
        termios after = pty.slave_settings();
        EXPECT_EQ(after.c_lflag, before.c_lflag) << what << " changed the port's settings";
        EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before)) << what;
        // The directory is shared by all the runs within one test, so a file made by one run would
        // make the later ones fail as well; the first failure is the one to look at.
        EXPECT_NE(access(dir.file("test.msg").c_str(), F_OK), 0) << what << " created test.msg";
        return status;
    }

    testsupport::TempDir dir;
    Pty pty;
    termios before{};
};

TEST_F(CommandLine, HelpAndVersionPrintAndExitZero) {
    std::string out, err;
    for (const char* help : {"--help", "-h"}) {
        EXPECT_EQ(run({help}, &out, &err), 0) << help;
        EXPECT_EQ(out.rfind("Usage: answer [OPTION]...\n", 0), 0u) << out;
        // The options are searched for together with the names of their values, so renaming a
        // placeholder in the help text needs a change here too.
        for (const char* option :
             {"--rings N", "--caller-id", "--max-seconds S", "--caller-gone-hangs-up",
              "--block FILE", "--block-action A", "--allow FILE", "--modem SET",
              "--voice-format NAME", "--remote-code-file FILE", "--remote-messages DIR",
              "--no-remote-announce", "--challenge", "--help", "--version"})
            EXPECT_NE(out.find(option), std::string::npos) << "help does not list " << option;
        EXPECT_EQ(err, "");
    }
    EXPECT_EQ(run({"--version"}, &out, &err), 0);
    // ANSWER_VERSION is joined to its neighbours by the compiler, which works only while the macro
    // is a string literal.
    EXPECT_EQ(out, "answer " ANSWER_VERSION "\n");
    EXPECT_EQ(err, "");
}

// A usage error means status 2, nothing on standard output, and a single line on standard error
// that starts with "answer: ".
TEST_F(CommandLine, AnythingElseIsAUsageErrorOfOneLine) {
    // Some cases are about order and spelling. A wrong argument before --version or --help is
    // still an error, so these do not rescue the line. An empty value, as in "--block=", is
    // refused like a missing one, and V253 or ULAW in capitals are not accepted. "--voice-format
    // ulaw" alone fails because the format is checked against the command set in force when no
    // --modem is given.
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"-x"},
        {"COM3"},
        {""},
        {"--help=yes"},
        {"extra", "--version"},
        {"-", "--help"},
        // Screening knows callers only by their caller ID.
        {"--block", "blocked"},
        {"--allow=allowed"},
        {"--caller-id", "--block"},
        {"--caller-id", "--block="},
        {"--caller-id", "--block-action", "ignore"},
        {"--caller-id", "--block", "b", "--block-action", "drop"},
        {"--challenge"},
        {"--challenge=yes", "--caller-id"},
        // A SIP call names its caller itself: there is no caller ID to ask for.
        {"--line", "sip", "--sip-account", "account", "--caller-id", "--challenge"},
        // The command set and the voice format: unknown names, a value
        // missing, and formats the chosen set cannot carry.
        {"--modem", "bogus"},
        {"--modem=V253"},
        {"--modem"},
        {"--voice-format", "bogus"},
        {"--voice-format=ULAW", "--modem", "v253"},
        {"--voice-format", "ulaw"},
        {"--modem", "rockwell", "--voice-format", "alaw"},
        {"--modem", "v253", "--voice-format", "rockwell"},
        {"--voice-format", "rockwell", "--modem", "auto"},
        // Messages by phone: the code and the messages go together.
        {"--remote-code-file", "code"},
        {"--remote-messages=msgs"},
        {"--remote-code-file=", "--remote-messages", "msgs"},
        {"--no-remote-announce"},
        {"--no-remote-announce=no", "--remote-code-file", "code", "--remote-messages", "msgs"},
    };
    for (const auto& args : cases) {
        std::string out, err;
        std::string what;
        // Each argument is put in quotes so that the empty one can be seen in a failure message,
        // as ''.
        for (const std::string& a : args) what += "'" + a + "' ";
        EXPECT_EQ(run(args, &out, &err), 2) << what;
        EXPECT_EQ(out, "") << what;
        EXPECT_EQ(err.rfind("answer: ", 0), 0u) << what << ": " << err;
        EXPECT_EQ(testsupport::split_lines(err).size(), 1u) << what << ": " << err;
    }
}

// Does not use script(), because the recording has to end with the modem hanging up instead of
// with an event.
TEST_F(Call, TheModemGoingAwayEndsTheCallWithStatusThreeAndKeepsTheRecording) {
    std::string voice = voice_data(2000, 4);
    Reply recording = says("\r\nCONNECT\r\n");
    recording.push_back(Chunk{voice, milliseconds(20)});
    // This chunk sends nothing: after 300 ms it only carries out the hang-up. The pause gives the
    // program time to read the voice data before the port is gone.
    recording.push_back(Chunk{"", milliseconds(300), modem.hang_up()});
    modem.on("AT#VSS=2", Reply{Chunk{"\r\nOK\r\n"}, Chunk{"\r\nRING\r\n", milliseconds(50)}});
    modem.on("AT#VRX", recording);
    modem.start();
    Answer answer(dir.path(), pty.slave_path());
    int status = answer.wait();
    modem.stop();
    EXPECT_EQ(status, 3);
    Lines l = answer.lines();
    ASSERT_FALSE(l.empty());
    // Only the beginning of the last line is fixed; what follows the colon is left open.
    EXPECT_EQ(l.back().rfind("The modem has gone away: ", 0), 0u) << l.back();
    // Everything that arrived before the loss must be in the file, from the CR LF after CONNECT to
    // the last byte of voice data.
    EXPECT_EQ(testsupport::hex(testsupport::read_file(dir.file("test.msg"))),
              testsupport::hex("\r\n" + voice));
}

// A greeting that is not a message file: an end-of-data code and a command
// inside it stay voice data, so the modem is never told to dial.
TEST_F(Call, AGreetingCannotSpeakToTheModem) {
    const std::string d(1, char(framing::DLE));
    // Sent as it stands, DLE ETX would end the voice data, and the modem would read what follows
    // as a command up to the carriage return.
    testsupport::write_file(dir.file("greet1.msg"), "ab" + d + "\x03" + "ATDT5551234\rcd");
    script(says("\r\nRING\r\n", 50), "v", '5');
    Answer answer(dir.path(), pty.slave_path());
    int status = answer.wait();
    modem.stop();
    EXPECT_EQ(status, 0);
    // The dial command would appear in this list if the modem had taken it as one.
    EXPECT_EQ(modem.lines(), whole_call_commands());
    Lines played = modem.played();
    ASSERT_EQ(played.size(), 3u);
    // The file's single DLE goes out doubled, which the modem takes as one data byte, so the ETX
    // after it is data too. The rest of the greeting is unchanged.
    EXPECT_EQ(testsupport::hex(played[0]),
              testsupport::hex("ab" + d + d + "\x03" + "ATDT5551234\rcd"));
    EXPECT_EQ(played[1], greet2);
}

// ---------------------------------------------------------------------------
// The owner's options.

namespace {

// A full caller ID report in the form with a blank line between fields. Of its four fields the
// console is expected to show only the number and the name, as "Caller: 5551234 JOHN DOE".
const std::string kCallerDetails =
    "\r\nDATE = 1203\r\n\r\nTIME = 1405\r\n\r\nNMBR = 5551234\r\n\r\nNAME = JOHN DOE\r\n";

// What --caller-id adds to the trace after the usual set-up. It is the default of
// RingingCase::after_init, so a case without caller ID has to give an empty list itself.
const Lines kCallerIdOn{"sending: AT#CID=1", "got:1"};

// One call with its options, the modem's side and the console's. after_init also tells the test
// whether caller ID is asked for, so it must agree with args: empty without --caller-id, and
// otherwise starting with AT#CID=1.
struct RingingCase {
    const char* name;
    std::vector<std::string> args;
    Reply modem_says;                       // after the last set-up command's answer
    Lines ringing;                          // the console from "waiting for ring..." to the answer
    const char* cid_answer = "\r\nOK\r\n";  // the answer to AT#CID=1
    Lines after_init = kCallerIdOn;
};

void PrintTo(const RingingCase& c, std::ostream* os) { *os << c.name; }

class Ringing : public Call, public ::testing::WithParamInterface<RingingCase> {};

TEST_P(Ringing, TheCallIsAnsweredOnTheRightRingWithTheCallersDetails) {
    const RingingCase& c = GetParam();
    // With caller ID, AT#CID=1 is the last set-up command, so the ringing has to hang on its
    // answer. Left on AT#VSS=2, the rings would arrive before set-up was finished.
    bool caller_id = !c.after_init.empty();
    if (caller_id)
        script(c.modem_says, "voice", '5', "AT#CID=1", c.cid_answer);
    else
        script(c.modem_says, "voice", '5');
    Answer answer(dir.path(), pty.slave_path(), c.args);
    int status = answer.wait();
    modem.stop();
    EXPECT_EQ(status, 0);
    // The whole trace is compared, so a caller line that is missing, doubled or out of place fails
    // the test, as does an additional ring line.
    EXPECT_EQ(answer.lines(), full_call(c.after_init, c.ringing));
    EXPECT_EQ(modem.lines(), whole_call_commands(c.after_init));
    EXPECT_EQ(answer.err(), "");
}

// Each delay counts from the chunk before. With something in between, the rings are 300 ms apart;
// with an empty between that chunk is left out and they are 150 ms apart.
Reply ring_then(const std::string& first, const std::string& between, const std::string& second) {
    Reply r{Chunk{first, milliseconds(100)}};
    if (!between.empty()) r.push_back(Chunk{between, milliseconds(150)});
    r.push_back(Chunk{second, milliseconds(150)});
    return r;
}

// The three rings have different types (0, 1 and 2), so the expected lines show which ring was
// counted and which one the call was answered on.
const std::string kRing = "\r\nRING\r\n";
const std::string kRing1 = "\r\nRING1\r\n";
const std::string kRing2 = "\r\nRING2\r\n";

// With --caller-id and no --rings, the call is answered on the second ring, as the details come
// between the first two; this holds even when the modem answers ERROR. A gap of 9 s starts a new
// call: the count goes back to 1 and the old details are dropped, but details that arrive after
// the gap and before the first ring belong to the new call. HERRING ends like a ring line and must
// not count as one. The control bytes 0x1b and 0x07 are each shown as '?'.
INSTANTIATE_TEST_SUITE_P(
    Options, Ringing,
    ::testing::Values(
        RingingCase{"three_rings",
                    {"--rings", "3"},
                    Reply{Chunk{kRing, milliseconds(100)}, Chunk{kRing1, milliseconds(300)},
                          Chunk{kRing2, milliseconds(300)}},
                    {"ring 1 of 3 (type 0)", "ring 2 of 3 (type 1)", "Got ring type 2"},
                    "",
                    {}},
        RingingCase{"other_answers_between_rings_do_not_count",
                    {"--rings=2"},
                    ring_then(kRing1, "\r\nOK\r\n\r\nVCON\r\n\r\nCONNECT\r\n", kRing2),
                    {"ring 1 of 2 (type 1)", "Got ring type 2"},
                    "",
                    {}},
        RingingCase{"caller_id_between_the_rings",
                    {"--caller-id"},
                    ring_then(kRing1, kCallerDetails, kRing2),
                    {"ring 1 of 2 (type 1)", "Got ring type 2", "Caller: 5551234 JOHN DOE"}},
        RingingCase{"caller_id_as_one_block_in_another_order_without_spaces",
                    {"--caller-id"},
                    ring_then(kRing1,
                              "\r\nNMBR=5551234\r\nDATE=1203\r\nMESG=0A0342\r\nTIME=1405\r\n"
                              "NAME=JOHN DOE\r\n",
                              kRing2),
                    {"ring 1 of 2 (type 1)", "Got ring type 2", "Caller: 5551234 JOHN DOE"}},
        RingingCase{"caller_id_before_the_first_ring",
                    {"--caller-id", "--rings", "3"},
                    Reply{Chunk{kCallerDetails, milliseconds(100)}, Chunk{kRing, milliseconds(50)},
                          Chunk{kRing1, milliseconds(300)}, Chunk{kRing2, milliseconds(300)}},
                    {"ring 1 of 3 (type 0)", "ring 2 of 3 (type 1)", "Got ring type 2",
                     "Caller: 5551234 JOHN DOE"}},
        RingingCase{
            "private_caller",
            {"--caller-id"},
            ring_then(kRing1, "\r\nDATE = 1203\r\n\r\nTIME = 1405\r\n\r\nNMBR = P\r\n", kRing2),
            {"ring 1 of 2 (type 1)", "Got ring type 2", "Caller: private"}},
        RingingCase{"number_not_available_but_a_name",
                    {"--caller-id"},
                    ring_then(kRing1, "\r\nNMBR = O\r\n\r\nNAME = ACME CORP\r\n", kRing2),
                    {"ring 1 of 2 (type 1)", "Got ring type 2", "Caller: unknown ACME CORP"}},
        RingingCase{"nothing_reported",
                    {"--caller-id"},
                    ring_then(kRing1, "", kRing2),
                    {"ring 1 of 2 (type 1)", "Got ring type 2", "Caller: unknown"}},
        RingingCase{"a_name_ending_in_ring_is_not_a_ring",
                    {"--caller-id"},
                    ring_then(kRing1, "\r\nNMBR = 5551234\r\n\r\nNAME = HERRING\r\n", kRing2),
                    {"ring 1 of 2 (type 1)", "Got ring type 2", "Caller: 5551234 HERRING"}},
        RingingCase{"control_bytes_in_a_name_are_not_passed_to_the_console",
                    {"--caller-id"},
                    ring_then(kRing1, "\r\nNMBR = 5551234\r\n\r\nNAME = A\x1b[2J\x07Z\r\n", kRing2),
                    {"ring 1 of 2 (type 1)", "Got ring type 2", "Caller: 5551234 A?[2J?Z"}},
        // ERROR ends the wait for the answer at once: a ring right after it
        // is not lost.
        RingingCase{"modem_without_caller_id",
                    {"--caller-id"},
                    ring_then(kRing1, "", kRing2),
                    {"ring 1 of 2 (type 1)", "Got ring type 2"},
                    "\r\nERROR\r\n",
                    {"sending: AT#CID=1", "got:0",
                     "The modem has no caller ID (it answered ERROR to AT#CID=1); going on "
                     "without it"}},
        // A caller who gives up after a ring and the next call, 9 s later.
        RingingCase{"a_long_gap_starts_the_count_again",
                    {"--rings", "2"},
                    Reply{Chunk{kRing, milliseconds(100)}, Chunk{kRing1, milliseconds(9000)},
                          Chunk{kRing2, milliseconds(300)}},
                    {"ring 1 of 2 (type 0)", "ring 1 of 2 (type 1)", "Got ring type 2"},
                    "",
                    {}},
        RingingCase{
            "the_details_of_a_call_that_gave_up_are_dropped",
            {"--caller-id"},
            Reply{Chunk{kRing, milliseconds(100)}, Chunk{kCallerDetails, milliseconds(300)},
                  Chunk{kRing1, milliseconds(9000)}, Chunk{kRing2, milliseconds(300)}},
            {"ring 1 of 2 (type 0)", "ring 1 of 2 (type 1)", "Got ring type 2", "Caller: unknown"}},
        RingingCase{"the_next_calls_details_before_its_first_ring_replace_them",
                    {"--caller-id"},
                    Reply{Chunk{kRing, milliseconds(100)}, Chunk{kCallerDetails, milliseconds(300)},
                          Chunk{"\r\nNMBR = 5550000\r\n", milliseconds(9000)},
                          Chunk{kRing1, milliseconds(100)}, Chunk{kRing2, milliseconds(300)}},
                    {"ring 1 of 2 (type 0)", "ring 1 of 2 (type 1)", "Got ring type 2",
                     "Caller: 5550000"}}),
    [](const ::testing::TestParamInfo<RingingCase>& info) { return std::string(info.param.name); });

TEST_F(Call, AKeyAnswersAtOnceWhateverTheRingCount) {
    script(says(kRing, 100), "v", 0x03);
    Answer answer(dir.path(), pty.slave_path(), {"--rings", "5"});
    // The key must come after the first ring has been reported. Pressed earlier, it could answer
    // the call before any ring, and the trace would lack the line for ring 1 of 5.
    ASSERT_TRUE(answer.wait_for_output("ring 1 of 5 (type 0)\n")) << answer.out();
    answer.press("x");
    answer.close_keys();
    EXPECT_EQ(answer.wait(), 0);
    modem.stop();
    // One ring of five was counted when the key came, and the call is answered without the other
    // four. The type reported is 0, and the plain RING has that type too.
    Lines expected = call_until_recorded({}, {"ring 1 of 5 (type 0)", "Got ring type 0"},
                                         {"Stopped recording because we got a: 3"});
    Lines l = answer.lines();
    ASSERT_GE(l.size(), expected.size());
    EXPECT_EQ(Lines(l.begin(), l.begin() + long(expected.size())), expected);
}

// Turns voice data as it travels on the line, and as it is kept in the file, into the bytes it
// stands for: 10 10 41 (hex) becomes 10 41.
std::string undoubled(const std::string& line_form) {
    std::string data;
    for (size_t i = 0; i < line_form.size(); ++i) {
        data += line_form[i];
        // Skipping the second DLE keeps it from being paired with the next one, so four in a row
        // give two. The bounds check lets a lone DLE at the end stay as it is.
        if (line_form[i] == 0x10 && i + 1 < line_form.size() && line_form[i + 1] == 0x10) ++i;
    }
    return data;
}

TEST_F(Call, TheLengthLimitEndsARecordingThatNeverEnds) {
    // Four seconds of voice data and no event: the caller hung up, the modem
    // never said so.
    std::string voice = voice_data(4 * 3600, 6);
    // A stop of 0 sends no event, so nothing but --max-seconds can end this recording.
    script(says(kRing, 50), voice, 0);
    Answer answer(dir.path(), pty.slave_path(), {"--max-seconds", "2"});
    int status = answer.wait();
    modem.stop();
    EXPECT_EQ(status, 0);
    // No "User pressed" line follows, since no key was received, but the second greeting and the
    // replay are still expected.
    Lines expected = whole_call(0, {"Stopped recording at the length limit of 2 s"});
    for (const std::string& s : playback("greet2.msg")) expected.push_back(s);
    for (const std::string& s : playback("test.msg")) expected.push_back(s);
    expected.push_back("sending: ath");
    expected.push_back("got:1");
    EXPECT_EQ(answer.lines(), expected);
    EXPECT_EQ(modem.lines(), whole_call_commands());
    // Exactly two seconds of voice data, counted from the CR LF after CONNECT,
    // a doubled DLE as the one byte it stands for.
    std::string kept = testsupport::read_file(dir.file("test.msg"));
    // At 3600 bytes a second, 2 s are 7200 bytes. Doubled DLEs count once, so the file itself may
    // be larger, and its size is given in the failure message.
    EXPECT_EQ(undoubled(kept).size(), 2u * 3600) << kept.size() << " bytes in the file";
    std::string sent = "\r\n" + voice;
    // Cutting what was sent to the file's own length shows that nothing was lost or altered before
    // the limit, doubled DLEs included.
    EXPECT_EQ(testsupport::hex(kept), testsupport::hex(sent.substr(0, kept.size())));
}

// An event during the recording and what --caller-gone-hangs-up makes of it. Events that mean the
// caller has left have a line of their own; for a key the field is null and the call goes on.
struct GoneCase {
    const char* name;
    char code;
    const char* gone;  // the line, or nullptr: the call goes on as usual
};

void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }

class CallerGone : public Call, public ::testing::WithParamInterface<GoneCase> {};

TEST_P(CallerGone, BusyDialToneOrSilenceHangUpAtOnce) {
    const GoneCase& c = GetParam();
    script(says(kRing, 50), "voice", c.code);
    Answer answer(dir.path(), pty.slave_path(), {"--caller-gone-hangs-up"});
    int status = answer.wait();
    modem.stop();
    EXPECT_EQ(status, 0);
    Lines expected = whole_call(0, {"Stopped recording because we got a: " +
                                    std::to_string(int(static_cast<signed char>(c.code)))});
    Lines commands = whole_call_commands();
    // When the caller has gone, the hang-up follows directly and the console is compared to its
    // last line. Otherwise the comparison goes as far as the second greeting, and the list of
    // commands covers the rest.
    if (c.gone) {
        expected.push_back(c.gone);
        expected.push_back("sending: ath");
        expected.push_back("got:1");
        // The list ends with AT#VLS=2, AT#VTX, AT#VLS=2, AT#VTX, ath. Taking out the four before
        // the last leaves the hang-up in place.
        commands.erase(commands.end() - 5, commands.end() - 1);  // the two playbacks
        EXPECT_EQ(answer.lines(), expected);
    } else {
        Lines l = answer.lines();
        expected.push_back("User pressed: " + std::string(1, c.code));
        for (const std::string& s : playback("greet2.msg")) expected.push_back(s);
        ASSERT_GE(l.size(), expected.size());
        EXPECT_EQ(Lines(l.begin(), l.begin() + long(expected.size())), expected);
    }
    EXPECT_EQ(modem.lines(), commands);
}

// Both 's' and 'q' are reported as silence. The key '7' is there to show that the option does not
// cut off a caller who is still on the line.
INSTANTIATE_TEST_SUITE_P(
    Events, CallerGone,
    ::testing::Values(
        GoneCase{"busy", 'b',
                 "The caller has gone (busy tone): hanging up without the second greeting and "
                 "the replay"},
        GoneCase{"dial_tone", 'd',
                 "The caller has gone (dial tone): hanging up without the second greeting and "
                 "the replay"},
        GoneCase{"silence", 's',
                 "The caller has gone (silence): hanging up without the second greeting and the "
                 "replay"},
        GoneCase{"quiet", 'q',
                 "The caller has gone (silence): hanging up without the second greeting and the "
                 "replay"},
        GoneCase{"a_key", '7', nullptr}),
    [](const ::testing::TestParamInfo<GoneCase>& info) { return std::string(info.param.name); });

// The key comes from the console and not from the modem, so even with --caller-gone-hangs-up it
// must not count as a sign that the caller has left.
TEST_F(Call, AConsoleKeyIsNotACallerWhoHasGone) {
    // The owner stops the recording: the call goes on as usual.
    script(says(kRing, 50), voice_data(200000, 7), 0);
    // At 3600 bytes a second the voice data lasts about 55 s, so the limit of 60 s does not end
    // the recording before the key does.
    Answer answer(dir.path(), pty.slave_path(), {"--caller-gone-hangs-up", "--max-seconds", "60"});
    // Waits until the recording has begun, as a key pressed earlier could answer the call instead
    // of stopping the recording.
    ASSERT_TRUE(answer.wait_for_output("sending: AT#VRX\ngot:3\n")) << answer.out();
    answer.press("q");
    answer.close_keys();
    EXPECT_EQ(answer.wait(), 0);
    modem.stop();
    // The full list contains both playbacks, so the second greeting and the replay were not
    // skipped.
    EXPECT_EQ(modem.lines(), whole_call_commands());
}

}  // namespace
