// The modem dialogue over a real pseudo-terminal: how the modem's text is
// classified, what stays queued for the next wait, the console trace of a
// command, the exact commands of each fixed sequence, and the exact bytes of
// the hang-up after a call cut off in each mode.
#include "modem/modem.h"

#include "modem/framing.h"
#include "platform/signals.h"
#include "serial/serial.h"
#include "tests/support/scripted_modem.h"
#include "tests/support/serial_port.h"

#include <gtest/gtest.h>

#include <termios.h>
#include <chrono>
#include <csignal>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono;
using testsupport::CaptureCout;
using testsupport::hex;
using testsupport::OpenPort;
using testsupport::Pty;
using testsupport::says;
using testsupport::ScriptedModem;

namespace {

// The explicit length keeps NUL bytes inside the text; a string built from the pointer alone would
// end at the first one, and the NUL cases would test nothing.
std::string S(const char* bytes, size_t n) { return std::string(bytes, n); }

// One row of the classification table: what the modem writes, the code modemresult must return,
// and the bytes it must leave unread. An empty leftover means that the wait consumed everything.
struct ResultCase {
    const char* name;
    std::vector<std::string> arrivals;  // written 30 ms apart
    int code;
    std::string leftover;  // what the next reader gets
};

void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.name; }

// The filler letter occurs in no table text, so only the tail can match, however much of the
// filler has been dropped by then.
std::string flood(size_t n, const std::string& tail) { return std::string(n, 'x') + tail; }

class ModemResult : public ::testing::TestWithParam<ResultCase> {
protected:
    Pty pty;
    // Built from pty and so declared after it. Members are destroyed in reverse order, so the port
    // goes before the pseudo-terminal under it.
    OpenPort port{pty};
};

}  // namespace

TEST_P(ModemResult, ClassifiesTheModemsText) {
    const ResultCase& c = GetParam();
    ASSERT_NE(port.id(), 0);
    // The writer needs its own thread because modemresult blocks. Later pieces then arrive in the
    // middle of the wait, which is what the split cases are about, with gaps far below the idle
    // limit.
    std::thread peer([&] {
        for (size_t i = 0; i < c.arrivals.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(milliseconds(30));
            pty.write(c.arrivals[i]);
        }
    });
    int code = modemresult(port.id());
    // Joined before the leftover is read: in vcon_then_connect the wait ends on the first piece,
    // and the second is written only afterwards. Draining earlier could miss it.
    peer.join();
    EXPECT_EQ(code, c.code);
    // Compared as hex so that a failure shows CR, LF and other control bytes.
    EXPECT_EQ(hex(testsupport::drain_port(port.id())), hex(c.leftover)) << "left for the next call";
}

// The leftovers show where each match ends: RING needs its CR, so only LF remains, while RING1 is
// complete at its digit and leaves CR LF. The floods straddle kMaxGathered: 253 fillers and "OK"
// make exactly 255 characters, 254 make 256, so the oldest must be dropped for the match to
// succeed. Cases with code 0 last until the idle limit.
INSTANTIATE_TEST_SUITE_P(
    Texts, ModemResult,
    ::testing::Values(
        ResultCase{"ok", {"OK\r\n"}, 1, "\r\n"}, ResultCase{"ok_framed", {"\r\nOK\r\n"}, 1, "\r\n"},
        ResultCase{"vcon", {"\r\nVCON\r\n"}, 2, "\r\n"},
        ResultCase{"connect", {"\r\nCONNECT\r\n"}, 3, "\r\n"},
        ResultCase{"so_etx", {S("\x0e\x03", 2)}, 4, ""},
        ResultCase{"so_etx_inside_data",
                   {S("ab\x0e\x03"
                      "cd",
                      6)},
                   4,
                   "cd"},
        ResultCase{"ring_cr", {"\r\nRING\r\n"}, 5, "\n"},
        ResultCase{"ring1", {"\r\nRING1\r\n"}, 6, "\r\n"},
        ResultCase{"ring2", {"\r\nRING2\r\n"}, 7, "\r\n"},
        ResultCase{"ring3", {"\r\nRING3\r\n"}, 8, "\r\n"},
        // The first text to stand complete ends the wait.
        ResultCase{"vcon_inside_connect", {"VCONNECT\r\n"}, 2, "NECT\r\n"},
        ResultCase{
            "vcon_then_connect", {"\r\nVCON\r\n", "\r\nCONNECT\r\n"}, 2, "\r\n\r\nCONNECT\r\n"},
        ResultCase{"ring_cr_then_ok", {"RING\r", "OK\r\n"}, 5, "OK\r\n"},
        ResultCase{"ring_then_ok_without_cr", {"RING", "OK\r\n"}, 1, "\r\n"},
        ResultCase{"ring1_then_ring_cr", {"RING1\r\n", "RING\r\n"}, 6, "\r\nRING\r\n"},
        ResultCase{"ring_cr_wins_over_ring1", {"RING\rRING1\r\n"}, 5, "RING1\r\n"},
        ResultCase{"ring_lf_only", {"RING\n"}, 0, ""}, ResultCase{"ring_alone", {"RING"}, 0, ""},
        ResultCase{
            "near_misses", {"O K ok VCO N CONNEC RIN G RING4 RING0 \x0e\x0f \x0f\x03"}, 0, ""},
        ResultCase{"dle_etx", {S("\x10\x03", 2)}, 0, ""},
        ResultCase{"nul_inside_ok", {"O", S("\0", 1), "K\r\n"}, 1, "\r\n"},
        ResultCase{"nuls_before", {S("\0\0\0OK", 5)}, 1, ""},
        ResultCase{"nul_inside_ring", {S("RIN\0G\0\r", 7)}, 5, ""},
        ResultCase{"split_connect", {"\r\nCONN", "ECT\r\n"}, 3, "\r\n"},
        ResultCase{"split_ring2", {"R", "I", "N", "G", "2"}, 7, ""},
        ResultCase{"split_so_etx", {S("\x0e", 1), S("\x03", 1)}, 4, ""},
        ResultCase{"split_ring_cr", {"RING", "\r\n"}, 5, "\n"},
        ResultCase{"echo_then_ok", {"AT#VLS=2\r", "\r\nOK\r\n"}, 1, "\r\n"},
        ResultCase{"echo_then_connect", {"AT#VTX\r\r\nCONNECT\r\n"}, 3, "\r\n"},
        ResultCase{"flood_250_ok", {flood(250, "OK\r\n")}, 1, "\r\n"},
        ResultCase{"flood_253_ok", {flood(253, "OK\r\n")}, 1, "\r\n"},
        ResultCase{"flood_254_ok", {flood(254, "OK\r\n")}, 1, "\r\n"},
        ResultCase{"flood_255_ok", {flood(255, "OK\r\n")}, 1, "\r\n"},
        ResultCase{"flood_256_ok", {flood(256, "OK\r\n")}, 1, "\r\n"},
        ResultCase{"flood_250_connect", {flood(250, "CONNECT")}, 3, ""},
        ResultCase{"flood_252_connect", {flood(252, "CONNECT")}, 3, ""},
        ResultCase{"flood_300_ring_cr", {flood(300, "RING\r")}, 5, ""},
        ResultCase{"flood_1000_then_ok", {flood(1000, ""), "OK"}, 1, ""},
        ResultCase{"flood_5000_ring3", {flood(5000, "RING3")}, 8, ""}),
    [](const ::testing::TestParamInfo<ResultCase>& info) { return std::string(info.param.name); });

namespace {

class Dialogue : public ::testing::Test {
protected:
    Pty pty;
    OpenPort port{pty};
};

}  // namespace

// One write holds three answers. The first wait stops at "OK", the second takes CR LF CR-free text
// up to "RING2", the third the rest. A wait that emptied the input on its way in or out would lose
// codes 7 and 2.
TEST_F(Dialogue, BytesAfterTheAnswerStayForTheNextWait) {
    ASSERT_NE(port.id(), 0);
    pty.write("\r\nOK\r\nRING2\r\nVCON");
    EXPECT_EQ(modemresult(port.id()), 1);
    EXPECT_EQ(modemresult(port.id()), 7);
    EXPECT_EQ(modemresult(port.id()), 2);
    EXPECT_EQ(hex(testsupport::drain_port(port.id())), "");
}

// A NUL adds nothing to the text that is matched, yet it is a byte received and must restart the
// count of empty polls.
TEST_F(Dialogue, ANulKeepsTheWaitAliveLongerThanTheIdleLimit) {
    ASSERT_NE(port.id(), 0);
    // Each gap is a quarter of the idle limit; together they are three times it.
    std::thread peer([&] {
        for (int i = 0; i < 12; ++i) {
            std::this_thread::sleep_for(milliseconds(250));
            pty.write(std::string("\0", 1));
        }
        // Comes about three seconds after the start, with an idle limit of about one. If NULs did
        // not count as activity, the wait would already have returned 0.
        pty.write("OK");
    });
    int code = modemresult(port.id());
    peer.join();
    EXPECT_EQ(code, 1);
}

// Covers the two ways to code 0: ATZ gets silence, and AT&F gets ERROR, which is in no table row,
// so that both run into the idle limit. ATV1 has no script of its own and gets the scripted
// modem's default answer, OK.
TEST_F(Dialogue, CommoutSendsTheCommandAndCrAndTracesTheAnswer) {
    ASSERT_NE(port.id(), 0);
    ScriptedModem modem(pty);
    // The match ends at "CONNECT", so " 1200" and the line end stay queued. The wait after ATZ
    // gathers them and must still give 0.
    modem.on("ATI3", says("\r\nCONNECT 1200\r\n"));
    modem.on("ATZ", {});  // no answer at all
    modem.on("AT&F", says("\r\nERROR\r\n"));
    modem.start();
    CaptureCout cap;
    EXPECT_EQ(commout(port.id(), "ATV1"), 1);
    EXPECT_EQ(commout(port.id(), "ATI3"), 3);
    EXPECT_EQ(commout(port.id(), "ATZ"), 0);
    EXPECT_EQ(commout(port.id(), "AT&F"), 0);
    modem.stop();
    EXPECT_EQ(cap.lines(),
              (std::vector<std::string>{"sending: ATV1", "got:1", "sending: ATI3", "got:3",
                                        "sending: ATZ", "got:0", "sending: AT&F", "got:0"}));
    EXPECT_EQ(modem.received(), "ATV1\rATI3\rATZ\rAT&F\r");
}

// A fixed sequence and the command lines it must send, in order and without their CR.
struct SequenceCase {
    const char* name;
    void (*run)(int16_t);
    std::vector<std::string> lines;
};

void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

class Sequence : public ::testing::TestWithParam<SequenceCase> {
protected:
    Pty pty;
    OpenPort port{pty};
};

TEST_P(Sequence, SendsItsCommandsEachAfterTheAnswerToTheLast) {
    const SequenceCase& c = GetParam();
    ASSERT_NE(port.id(), 0);
    ScriptedModem modem(pty);
    // The delay is what makes the order check work: a sequence that did not wait would send its
    // next command within these 40 ms, and early_bytes would show it.
    modem.on_other(says("\r\nOK\r\n", 40));  // a modem that takes its time
    modem.start();
    CaptureCout cap;
    c.run(port.id());
    modem.stop();

    std::string expected_bytes;
    std::vector<std::string> expected_trace;
    // Each command gives one line on the wire and two in the trace, so the three commands of
    // answerphone make six trace lines. Since every command is answered with OK, initmodem must
    // not add its no-answer line, and the exact comparison of the trace would catch it.
    for (const std::string& l : c.lines) {
        expected_bytes += l + "\r";
        expected_trace.push_back("sending: " + l);
        expected_trace.push_back("got:1");
    }
    EXPECT_EQ(modem.received(), expected_bytes);
    EXPECT_EQ(modem.lines(), c.lines);
    EXPECT_EQ(cap.lines(), expected_trace);
    EXPECT_EQ(modem.early_bytes(), "") << "a command went out before the answer to the one before";
}

INSTANTIATE_TEST_SUITE_P(
    Fixed, Sequence,
    ::testing::Values(
        SequenceCase{"initmodem",
                     initmodem,
                     {"AT", "ATV1", "AT-SDR=7", "AT#CLS=8", "AT#VBS=4", "ATS30=60", "AT#BDR=16",
                      "AT#VSP=20", "AT#VSD=1", "AT#VSS=2"}},
        SequenceCase{"answerphone", answerphone, {"AT#CLS=8", "AT#BDR=16", "ATA"}},
        SequenceCase{"answerspeakerphone", answerspeakerphone, {"AT#CLS=8", "AT#VLS=6", "ATA"}}),
    [](const ::testing::TestParamInfo<SequenceCase>& info) {
        return std::string(info.param.name);
    });

// The dial string already ends in a CR when it reaches commout, which adds another. Hence the two
// CRs on the wire, and the one that shows inside the traced line.
TEST_F(Dialogue, DialSpeakerphoneEndsTheNumberWithItsOwnCrAndCommoutsCr) {
    ASSERT_NE(port.id(), 0);
    ScriptedModem modem(pty);
    modem.start();
    CaptureCout cap;
    dialspeakerphone(port.id(), "5551234");
    modem.stop();
    EXPECT_EQ(modem.received(), "AT#CLS=8\rAT#VRN=0\rAT#VLS=6\rATDT5551234\r\r");
    EXPECT_EQ(cap.lines(), (std::vector<std::string>{
                               "sending: AT#CLS=8", "got:1", "sending: AT#VRN=0", "got:1",
                               "sending: AT#VLS=6", "got:1", "sending: ATDT5551234\r", "got:1"}));
}

TEST_F(Dialogue, DialSpeakerphoneTakesTheLongestNumberThatFits) {
    ASSERT_NE(port.id(), 0);
    // The longest number accepted: "ATDT", 250 digits and a CR make 255 characters, which leaves
    // one of the 256 bytes for the terminating NUL.
    std::string number(kMaxPhoneNumber, '7');
    ScriptedModem modem(pty);
    modem.start();
    CaptureCout cap;
    dialspeakerphone(port.id(), number.c_str());
    modem.stop();
    EXPECT_EQ(modem.received(), "AT#CLS=8\rAT#VRN=0\rAT#VLS=6\rATDT" + number + "\r\r");
}

TEST_F(Dialogue, DialSpeakerphoneRefusesANumberTooLongAndSendsNothing) {
    ASSERT_NE(port.id(), 0);
    // One digit over the limit. The refusal has to come before the first command, not just before
    // ATDT, or the modem would be left half set up.
    std::string number(kMaxPhoneNumber + 1, '7');
    std::vector<std::string> lines;
    {
        // The capture has its own scope, so the lines are copied out before it ends and the checks
        // run with the console restored.
        CaptureCout cap;
        dialspeakerphone(port.id(), number.c_str());
        lines = cap.lines();
    }
    EXPECT_EQ(lines.size(), 1u);
    // Reading until the line is quiet gives stray bytes time to show up.
    EXPECT_EQ(pty.read_until_quiet(), "") << "something was sent for a refused number";
}

// The hint depends on all the answers together, so the second case has only the very last command
// answered: one answer anywhere is enough to suppress it. The silent commands each cost a full
// idle limit, which makes this test slow.
TEST_F(Dialogue, InitmodemSaysWhereItLookedWhenNoCommandGotAnAnswer) {
    ASSERT_NE(port.id(), 0);
    // Built with the path of this run's pseudo-terminal, since the line names both the port and
    // the device behind it.
    const std::string hint = "No answer to any command on COM3 (" + pty.slave_path() +
                             "): is the modem switched on and connected to " + pty.slave_path() +
                             "? COM3 names its device (COM3=/dev/ttyACM0 for a USB modem)";
    struct Case {
        const char* why;
        const char* answered;  // the one command that gets "OK", or null
        bool hint;
    } cases[] = {
        {"a modem that answers nothing", nullptr, true},
        {"a modem that answers only the last command", "AT#VSS=2", false},
    };
    for (const Case& c : cases) {
        ScriptedModem modem(pty);
        modem.on_other({});  // silence
        if (c.answered) modem.on(c.answered, says("\r\nOK\r\n"));
        modem.start();
        CaptureCout cap;
        initmodem(port.id());
        modem.stop();
        std::vector<std::string> lines = cap.lines();
        ASSERT_EQ(lines.size(), c.hint ? 21u : 20u)
            << c.why << ": " << testing::PrintToString(lines);
        EXPECT_EQ(lines[19], c.answered ? "got:1" : "got:0") << c.why;
        if (c.hint) {
            EXPECT_EQ(lines[20], hint) << c.why;
        }
    }
}

namespace {

// A call cut off in one mode: cut() brings the line there (and leaves the
// program as a stop leaves it, the close begun); then hang_up_now() must send
// exactly `sent`, counted from the start of cut().
struct HangUpCase {
    const char* name;
    void (*cut)(int16_t commid, Pty& pty, ScriptedModem& modem);
    std::string sent;
};

void PrintTo(const HangUpCase& c, std::ostream* os) { *os << c.name; }

class HangUp : public ::testing::TestWithParam<HangUpCase> {
protected:
    Pty pty;
    OpenPort port{pty};
};

// One-character strings, so that the expected byte sequences can be put together with +.
const std::string kDle(1, char(framing::DLE));
const std::string kCan(1, char(framing::CAN));
const std::string kEtx(1, char(framing::ETX));
const std::string kBs(1, char(framing::BS));

// A stop signal while "AT#VLS=2" is going out: the line holds its first byte
// only (output held back, as a modem holding CTS off would), and the wait
// for room sees the stop.
void cut_mid_line(int16_t commid, Pty& pty, ScriptedModem&) {
    // Suspends output on the terminal, so that the command gets stuck partway instead of going out
    // at once.
    ASSERT_EQ(tcflow(pty.slave(), TCOOFF), 0);
    // Has to be in place before the signal is raised: SIGTERM would otherwise end the test process
    // instead of surfacing as platform::Stopped.
    platform::SignalGuard signals;
    // Long after the first byte went, while the second waits for room.
    std::thread stop([] {
        std::this_thread::sleep_for(milliseconds(500));
        raise(SIGTERM);
    });
    EXPECT_THROW(commout(commid, "AT#VLS=2"), platform::Stopped);
    stop.join();
    ASSERT_TRUE(platform::begin_close(30));
    // Output must flow again before hang_up_now runs, or its erasing BS and the ath could not
    // leave. Only one character of the command had been sent, so exactly one BS is expected.
    ASSERT_EQ(tcflow(pty.slave(), TCOON), 0);
}

// Nothing is left open here: the command was completed and answered, so the hang-up needs no
// ending bytes before ath.
void cut_after_a_command(int16_t commid, Pty&, ScriptedModem&) { commout(commid, "AT"); }

// The data byte goes through sendchar directly, while start_transmit has already recorded the mode
// that hang_up_now must end.
void cut_transmitting(int16_t commid, Pty&, ScriptedModem&) {
    start_transmit(commid);
    sendchar(commid, 'x');
}

void cut_inside_a_pair(int16_t commid, Pty&, ScriptedModem&) {
    start_transmit(commid);
    // Sent without its second byte, so the modem takes whatever comes next as the rest of the
    // pair.
    sendchar(commid, char(framing::DLE));
}

void cut_receiving(int16_t commid, Pty&, ScriptedModem& modem) {
    start_receive(commid);
    // The CR that ends reception is not a command the script can answer, so the VCON is timed
    // instead, to arrive while hang_up_now waits for it.
    modem.send_later(says("\r\nVCON\r\n", 100));
}

}  // namespace

TEST_P(HangUp, SendsExactlyWhatEndsTheModeThenAth) {
    const HangUpCase& c = GetParam();
    ASSERT_NE(port.id(), 0);
    ScriptedModem modem(pty);
    modem.on("AT#VTX", says("\r\nCONNECT\r\n"));
    modem.on("AT#VRX", says("\r\nCONNECT\r\n"));
    // Answers the DLE ETX that ends a transmission; without it the hang-up would sit out an idle
    // limit before ath.
    modem.on_end_of_data(says("\r\nVCON\r\n"));
    modem.start();
    CaptureCout cap;
    c.cut(port.id(), pty, modem);
    // A failed ASSERT inside cut returns only from cut, so the test has to check for it and stop
    // here itself.
    ASSERT_FALSE(HasFatalFailure());
    hang_up_now(port.id());
    // The scripted modem reads on its own time, so the bytes may lag behind the return of
    // hang_up_now. The test is for at least the expected size, so that surplus bytes reach the
    // exact comparison below.
    ASSERT_TRUE(testsupport::eventually([&] { return modem.received().size() >= c.sent.size(); }));
    modem.stop();
    EXPECT_EQ(hex(modem.received()), hex(c.sent));
    // ath has no script and gets the default OK. As the last command, its code must also be the
    // last line of the trace.
    EXPECT_EQ(cap.lines().back(), "got:1") << "ath was not answered";
}

INSTANTIATE_TEST_SUITE_P(
    Modes, HangUp,
    ::testing::Values(HangUpCase{"command_state", cut_after_a_command, "AT\rath\r"},
                      // The unfinished line is erased, never ended: a CR would run it.
                      HangUpCase{"half_sent_line", cut_mid_line, "A" + kBs + "ath\r"},
                      // DLE CAN empties the modem's buffer, DLE ETX ends the transmission.
                      HangUpCase{"voice_transmit", cut_transmitting,
                                 "AT#VTX\rx" + kDle + kCan + kDle + kEtx + "ath\r"},
                      // After the first DLE of a pair the same four bytes end it too:
                      // the DLE makes a data byte of it, CAN is data, DLE ETX the end.
                      HangUpCase{"voice_transmit_inside_a_pair", cut_inside_a_pair,
                                 "AT#VTX\r" + kDle + kDle + kCan + kDle + kEtx + "ath\r"},
                      // Any byte ends the reception; a CR is nothing to the modem then.
                      HangUpCase{"voice_receive", cut_receiving, "AT#VRX\r\rath\r"}),
    [](const ::testing::TestParamInfo<HangUpCase>& info) { return std::string(info.param.name); });
