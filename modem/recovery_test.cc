// Bringing back a modem left in a voice mode, over a real pseudo-terminal:
// the exact bytes of each command set's steps, their trace, and that a modem
// that answers the first questions gets none of them.
#include "modem/recovery.h"

#include "modem/framing.h"
#include "tests/support/scripted_modem.h"
#include "tests/support/serial_port.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using testsupport::CaptureCout;
using testsupport::hex;
using testsupport::OpenPort;
using testsupport::Pty;
using testsupport::ScriptedModem;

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
    }
    EXPECT_EQ(cap.lines(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sets, Recovery,
    ::testing::Values(RecoveryCase{"rockwell_answered", CommandSet::rockwell, {true}, "", {}},
                      RecoveryCase{"v253_answered", CommandSet::v253, {true}, "", {}},
                      // DLE CAN empties the buffer and DLE ETX ends the transmission; a
                      // modem in reception ends it at the first byte; the CR ends a line
                      // left half sent.
                      RecoveryCase{"rockwell_brought_back",
                                   CommandSet::rockwell,
                                   {false, true},
                                   kEndTransmit + "\r",
                                   {"DLE CAN DLE ETX", "CR"}},
                      // A V.253 reception passes over all but DLE ! (DLE ESC on some
                      // chips); to a modem in command state both are noise the CR ends.
                      RecoveryCase{"v253_brought_back",
                                   CommandSet::v253,
                                   {false, true},
                                   kEndTransmit + kDle + "!" + kDle + char(framing::ESC) + "\r",
                                   {"DLE CAN DLE ETX", "DLE !", "DLE ESC", "CR"}}),
    [](const ::testing::TestParamInfo<RecoveryCase>& info) {
        return std::string(info.param.name);
    });
