// Bringing back a modem left in a voice mode, over a real pseudo-terminal:
// the exact bytes of each command set's steps, their trace, and that a modem
// that answers the first questions gets none of them; the questions' wait,
// which tells an answer from voice data streaming past.
#include "modem/recovery.h"

#include "modem/framing.h"
#include "modem/modem.h"
#include "modem/probe.h"
#include "modem/v253.h"
#include "tests/support/scripted_modem.h"
#include "tests/support/serial_port.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using testsupport::CaptureCout;
using testsupport::hex;
using testsupport::OpenPort;
using testsupport::Pty;
using testsupport::ScriptedModem;
using testsupport::voice_data;

namespace {

const std::string kDle(1, char(framing::DLE));
const std::string kEndTransmit = kDle + char(framing::CAN) + kDle + char(framing::ETX);

struct RecoveryCase {
    const char* name;
    CommandSet set;
    std::vector<bool> answered;  // what each round of questions gets
    std::string sent;            // what goes out between the rounds
    std::vector<const char*> steps;
};

void PrintTo(const RecoveryCase& c, std::ostream* os) { *os << c.name; }

class Recovery : public ::testing::TestWithParam<RecoveryCase> {
protected:
    Pty pty;
    OpenPort port{pty};
};

}  // namespace

TEST_P(Recovery, SendsEachStepOnlyToAModemThatAnsweredNothing) {
    const RecoveryCase& c = GetParam();
    ASSERT_NE(port.id(), 0);
    ScriptedModem modem(pty);
    modem.on_other({});  // silence: every step waits out its idle limit
    modem.start();
    CaptureCout cap;
    size_t rounds = 0;
    bool answered = answered_or_brought_back(
        port.id(), c.set, [&] { return rounds < c.answered.size() && c.answered[rounds++]; });
    modem.stop();
    EXPECT_TRUE(answered);
    EXPECT_EQ(rounds, c.answered.size());
    EXPECT_EQ(hex(modem.received()), hex(c.sent));
    std::vector<std::string> expected;
    if (!c.steps.empty()) {
        expected.push_back("No answer to any command on COM3 (" + pty.slave_path() +
                           "): bringing the modem back from a voice mode, then the set-up "
                           "once more");
        for (const char* s : c.steps) {
            expected.push_back(std::string("sending: ") + s);
            expected.push_back("got:0");
        }
        expected.push_back("DTR not dropped: " + pty.slave_path() + " has no modem-control lines");
        expected.push_back("sending: ath");
        expected.push_back("got:0");
    }
    EXPECT_EQ(cap.lines(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sets, Recovery,
    ::testing::Values(RecoveryCase{"rockwell_answered", CommandSet::rockwell, {true}, "", {}},
                      RecoveryCase{"v253_answered", CommandSet::v253, {true}, "", {}},
                      // DLE CAN empties the buffer and DLE ETX ends the transmission; a
                      // modem in reception ends it at the first byte; the CR ends a line
                      // left half sent; ath ends the call left off hook, where DTR cannot.
                      RecoveryCase{"rockwell_brought_back",
                                   CommandSet::rockwell,
                                   {false, true},
                                   kEndTransmit + "\rath\r",
                                   {"DLE CAN DLE ETX", "CR"}},
                      // A V.253 reception passes over all but DLE ! (DLE ESC on some
                      // chips); to a modem in command state both are noise the CR ends.
                      RecoveryCase{
                          "v253_brought_back",
                          CommandSet::v253,
                          {false, true},
                          kEndTransmit + kDle + "!" + kDle + char(framing::ESC) + "\rath\r",
                          {"DLE CAN DLE ETX", "DLE !", "DLE ESC", "CR"}}),
    [](const ::testing::TestParamInfo<RecoveryCase>& info) {
        return std::string(info.param.name);
    });

namespace {

struct LineCase {
    const char* name;
    std::vector<std::string> arrivals;  // written 30 ms apart
    int code;
    bool streamed;
    std::string leftover;  // what the next reader gets
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

// Voice data with every answer's text inside it, each as no modem in
// command state sends it: not alone on a line, or not ended by its CR.
std::string voice_with_strays() {
    const char* strays[] = {"xOKx",       "0\r\n",      "\r\nOKx\r\n",       "\r\nOK\n",
                            "x\x0e\x03x", "xVCON\r\n",  "\r\nCONNECTED\r\n", "\r\nRINGx\r\n",
                            "xRING2\r\n", "\r\nO K\r\n"};
    std::string out;
    for (uint32_t v = 1; out.size() < size_t(kMaxAnswerBytes) + 2000; ++v)
        for (const char* s : strays) out += voice_data(60, v) + s;
    return out;
}

const std::string kStrays = voice_with_strays();

class LineResult : public ::testing::TestWithParam<LineCase> {
protected:
    Pty pty;
    OpenPort port{pty};
};

}  // namespace

TEST_P(LineResult, CountsOnlyAWholeLineAndReadsABoundedNumberOfBytes) {
    const LineCase& c = GetParam();
    ASSERT_NE(port.id(), 0);
    std::thread peer([&] {
        for (size_t i = 0; i < c.arrivals.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
            pty.write(c.arrivals[i]);
        }
    });
    bool streamed = !c.streamed;
    int code = line_result(port.id(), &streamed);
    peer.join();
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(streamed, c.streamed);
    EXPECT_EQ(hex(testsupport::drain_port(port.id())), hex(c.leftover)) << "left for the next wait";
}

INSTANTIATE_TEST_SUITE_P(
    Texts, LineResult,
    ::testing::Values(
        LineCase{"ok", {"\r\nOK\r\n"}, kResultOk, false, "\n"},
        LineCase{"ok_at_the_start", {"OK\r\n"}, kResultOk, false, "\n"},
        // Echo and an event in command state come around answers.
        LineCase{
            "after_echo_and_event", {"AT\r", kDle + "h", "\r\nOK\r\n"}, kResultOk, false, "\n"},
        LineCase{"split_connect", {"\r\nCONN", "ECT\r\n"}, kResultConnect, false, "\n"},
        LineCase{"ring", {"\r\nRING\r\n"}, kResultRing, false, "\n"},
        LineCase{"ring1", {"\r\nRING1\r\n"}, kResultRing1, false, "\n"},
        LineCase{"silence", {}, kResultNone, false, ""},
        // A modem brought back sends the last of its data, then its answer.
        LineCase{
            "ok_after_voice_data", {voice_data(4000, 7), "\r\nOK\r\n"}, kResultOk, false, "\n"},
        LineCase{"strays_in_voice_data",
                 {kStrays},
                 kResultNone,
                 true,
                 kStrays.substr(size_t(kMaxAnswerBytes))},
        LineCase{"ok_past_the_bound",
                 {std::string(size_t(kMaxAnswerBytes), 'x') + "\r\nOK\r\n"},
                 kResultNone,
                 true,
                 "\r\nOK\r\n"}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

namespace {

struct StreamCase {
    const char* name;
    std::function<bool(int16_t)> asks;  // true: the modem answered
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class StreamingModem : public ::testing::TestWithParam<StreamCase> {
protected:
    Pty pty;
    OpenPort port{pty};
};

}  // namespace

// A modem left in reception streams on: the first question's wait meets the
// stream, and nothing more is asked before the bring-back.
TEST_P(StreamingModem, GetsOneQuestionAndCountsAsNoAnswer) {
    ASSERT_NE(port.id(), 0);
    std::thread peer([&] { pty.write(kStrays + voice_data(size_t(kMaxAnswerBytes), 3)); });
    CaptureCout cap;
    bool answered = GetParam().asks(port.id());
    peer.join();
    testsupport::drain_port(port.id());
    EXPECT_FALSE(answered);
    EXPECT_EQ(pty.read_until_quiet(), "AT\r");
    EXPECT_EQ(cap.lines(), (std::vector<std::string>{"sending: AT", "got:0"}));
}

INSTANTIATE_TEST_SUITE_P(Questions, StreamingModem,
                         ::testing::Values(StreamCase{"v253",
                                                      [](int16_t id) {
                                                          Listing vsm;
                                                          return v253_ask_modem(id, &vsm, false);
                                                      }},
                                           StreamCase{"probe",
                                                      [](int16_t id) {
                                                          Listing vsm;
                                                          return probe_modem(id, &vsm) !=
                                                                 Spoken::silent;
                                                      }}),
                         [](const ::testing::TestParamInfo<StreamCase>& info) {
                             return std::string(info.param.name);
                         });
