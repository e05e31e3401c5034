// Tests of modemsim across hosts: a host that vanishes in the middle of voice data leaves the
// modem there for the next one, the inactivity timer ends it as on a real modem, the bytes a host
// sends to bring it back do, and --calls rings call after call. The real program runs as a child
// process (test_host.h).
#include <gtest/gtest.h>

#include <termios.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "modem/framing.h"
#include "test_host.h"

namespace {

using namespace modemsim_test;

// The first host vanishes in the middle of a playback: the next host's commands are voice data
// to the modem, and it answers nothing, until the host empties its buffer and ends the data
// (DLE CAN DLE ETX). In both command sets, and in the persona that speaks both; the V.253 modem
// ends with OK.
TEST(ModemsimRecovery, AHostThatVanishedInPlaybackLeavesItForTheNext) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        Sim::Answered setup;
        const char* end;
    };
    const std::vector<Case> cases = {
        {"rockwell",
         {},
         {{"AT#CLS=8", "OK"}, {"ATA", "VCON"}, {"AT#VLS=2", "VCON"}, {"AT#VTX", "CONNECT"}},
         "\r\nVCON\r\n"},
        {"v253",
         {"--modem", "v253"},
         {{"AT+FCLASS=8", "OK"}, {"AT+VLS=1", "OK"}, {"AT+VTX", "CONNECT"}},
         "\r\nOK\r\n"},
        {"both sets, +VTX",
         {"--modem", "both"},
         {{"AT+FCLASS=8", "OK"}, {"AT+VLS=1", "OK"}, {"AT+VTX", "CONNECT"}},
         "\r\nOK\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--ring", "never", "--speed", "10"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Sim sim(args);
        ASSERT_TRUE(sim.ok());
        ASSERT_TRUE(sim.answers({{"ATS30=60", "OK"}}));
        ASSERT_TRUE(sim.answers(c.setup));
        ASSERT_TRUE(sim.send(dle_double(sample_data(2000))));
        ASSERT_TRUE(sim.reopen());  // killed in the middle of the greeting
        ASSERT_TRUE(sim.send("AT\r"));
        EXPECT_EQ(printable(sim.read_quiet(0.5)), "") << "answered while in voice transmission";
        ASSERT_TRUE(sim.send("\x10\x18\x10\x03"s));
        EXPECT_EQ(printable(sim.read_exact(std::strlen(c.end), 5)), printable(c.end));
        EXPECT_TRUE(sim.answers({{"AT", "OK"}}));
        EXPECT_TRUE(sim.wait_event("dle-can"));
    }
}

// Nobody comes: the inactivity timer (S30, or +VIT on the V.253 modem) runs out once the buffer
// has played, and voice mode ends, so the next host finds the modem in command state, on hook,
// without the voice set-up.
TEST(ModemsimRecovery, TheInactivityTimerEndsAnAbandonedPlayback) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        Sim::Answered setup;
        const char* after;  // a voice command that needs voice mode
        double ends;        // simulated seconds from the data to the end: its playing and S30
    };
    const std::vector<Case> cases = {
        {"rockwell S30",
         {},
         {{"ATS30=3", "OK"}, {"AT#CLS=8", "OK"}, {"ATA", "VCON"}, {"AT#VTX", "CONNECT"}},
         "AT#VTX",
         8000 / 3600.0 + 3},
        {"v253 +VIT",
         {"--modem", "v253"},
         {{"AT+VIT=3", "OK"}, {"AT+FCLASS=8", "OK"}, {"AT+VLS=1", "OK"}, {"AT+VTX", "CONNECT"}},
         "AT+VTX",
         8000 / 8000.0 + 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--ring", "never", "--speed", "10"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Sim sim(args);
        ASSERT_TRUE(sim.ok());
        ASSERT_TRUE(sim.answers(c.setup));
        auto t = Clock::now();
        ASSERT_TRUE(sim.send(dle_double(sample_data(8000))));
        ASSERT_TRUE(sim.reopen());
        ASSERT_TRUE(sim.wait_event("s30-hangup transmit", 5));
        // The buffer's playing time counts as activity: the timer starts when it runs dry.
        EXPECT_GT(since(t), 0.95 * c.ends / 10) << "ended before the buffer had played out";
        EXPECT_TRUE(sim.wait_event("play-end bytes=8000"));
        EXPECT_TRUE(sim.answers({{"AT", "OK"}, {c.after, "ERROR"}}));
    }
}

// Stuck in reception: the Rockwell modem takes any byte as the end, the V.253 modem only DLE !
// (or only DLE ESC, on some chips), and answers nothing else meanwhile; nobody coming, its
// inactivity timer ends it once the line has gone quiet. In either V.253 persona.
TEST(ModemsimRecovery, AHostThatVanishedInReceptionLeavesItForTheNext) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* vit;                 // the inactivity timer's command
        std::vector<std::string> sends;  // each after the last one went unanswered
        const char* ended;               // the event that ended the reception
    };
    const std::vector<Case> cases = {
        {"v253, DLE !", {"--modem", "v253"}, "AT+VIT=60", {"AT\r", "\x10!"}, "receive-end dle-!"},
        {"both sets, DLE !",
         {"--modem", "both"},
         "AT+VIT=60",
         {"AT\r", "\x10!"},
         "receive-end dle-!"},
        {"v253, a chip that takes only DLE ESC",
         {"--modem", "v253", "--vrx-stop", "esc"},
         "AT+VIT=60",
         {"AT\r", "\x10!", "\x10\x1b"},
         "receive-end dle-esc"},
        {"v253, nobody comes", {"--modem", "v253"}, "AT+VIT=3", {}, "receive-end s30"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--ring", "never", "--speed", "10", "--no-event"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Sim sim(args);
        ASSERT_TRUE(sim.ok());
        ASSERT_TRUE(sim.answers(
            {{c.vit, "OK"}, {"AT+FCLASS=8", "OK"}, {"AT+VLS=1", "OK"}, {"AT+VRX", "CONNECT"}}));
        ASSERT_TRUE(sim.reopen());
        for (size_t i = 0; i + 1 < c.sends.size(); ++i) {
            ASSERT_TRUE(sim.send(c.sends[i]));
            std::string stream = sim.read_quiet(0.5);
            EXPECT_EQ(stream.find("OK"), std::string::npos) << "answered in reception: " << i;
        }
        if (!c.sends.empty()) {
            ASSERT_TRUE(sim.send(c.sends.back()));
        }
        std::string end = sim.read_until("OK\r\n", 10);
        ASSERT_GE(end.size(), 8u);
        EXPECT_EQ(printable(end.substr(end.size() - 8)), printable("\x10\x03\r\nOK\r\n"));
        EXPECT_TRUE(sim.wait_event(c.ended));
        EXPECT_TRUE(sim.answers({{"AT", "OK"}}));
    }
}

// --calls 2: after the first call's ATH the modem stays, the second call rings, and the modem
// goes after its ATH. A call that ended by S30 counts as over too.
TEST(ModemsimRecovery, CallAfterCall) {
    Sim sim({"--ring", "0", "--ring-after", "5", "--speed", "10", "--calls", "3"});
    ASSERT_TRUE(sim.ok());
    for (int call = 1; call <= 3; ++call) {
        SCOPED_TRACE(call);
        ASSERT_TRUE(sim.answers({{"AT#CLS=8", "OK"}, {"ATS30=2", "OK"}}));
        EXPECT_EQ(printable(sim.read_exact(8, 5)), printable("\r\nRING\r\n"));
        ASSERT_TRUE(sim.answers({{"ATA", "VCON"}}));
        if (call == 2) {
            ASSERT_TRUE(sim.wait_event("s30-hangup", 5));  // the line left off-hook
            continue;
        }
        ASSERT_TRUE(sim.answers({{"ath", "OK"}}));
        if (call < 3) {
            EXPECT_EQ(sim.wait_exit(0.3), -1) << "left with a call to come";
        }
    }
    EXPECT_EQ(sim.wait_exit(5), 0);
    EXPECT_TRUE(sim.wait_event("call-end 3"));
}

}  // namespace
