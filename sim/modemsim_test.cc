// Tests of modemsim as a Rockwell modem (the default persona): the real program runs as a child
// process and the test plays the host on its pseudo-terminal (test_host.h).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "modem/framing.h"
#include "test_host.h"
#include "version.h"

namespace {

using namespace modemsim_test;

// ---------------------------------------------------------------------------------------------

TEST(ModemsimCommandLine, HelpNamesEveryOption) {
    RunResult r = run_to_end({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* opt : {"--link",
                            "--log",
                            "--ring",
                            "--ring-after",
                            "--caller",
                            "--key",
                            "--event",
                            "--no-event",
                            "--key-after",
                            "--silent",
                            "--late",
                            "--garbage",
                            "--hangup-at",
                            "--stall-at",
                            "--stall-for",
                            "--speed",
                            "--timeout",
                            "ring-wait",
                            "playback",
                            "recording",
                            "after:",
                            "--version",
                            "--cid",
                            "private",
                            "unknown",
                            "block",
                            "early",
                            "nmbr-first",
                            "mesg",
                            "no-spaces",
                            "--cid-style",
                            "--cid-time",
                            "--no-cid",
                            "--ring-count",
                            "--ata-dle-h",
                            "--caller-hangs-up",
                            "--ring-cycle",
                            "--first-ring-gap",
                            "busy",
                            "dialtone",
                            "silence",
                            "unnoticed",
                            "--modem",
                            "v253",
                            "both",
                            "data",
                            "--vsm-list",
                            "soft",
                            "--vrx-stop",
                            "--vcon",
                            "--handset-lifted",
                            "loop",
                            "--vsm-refuse",
                            "--line-level",
                            "--cid-burst",
                            "--pty-group",
                            "--pty-mode"})
        EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
}

TEST(ModemsimCommandLine, VersionIsTheProjects) {
    RunResult r = run_to_end({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "modemsim " ANSWER_VERSION "\n");
}

TEST(ModemsimCommandLine, RejectsBadArgumentsBeforeMakingAPty) {
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"--ring", "4"},
        {"--ring"},
        {"--speed", "0"},
        {"--garbage", "9:odd"},
        {"--hangup-at", "soon"},
        {"--stall-at", "playback:10"},  // no --stall-for
        {"--event", "256"},
        {"--key", "55"},
        {"--timeout", "-1"},
        {"stray"},
        {"--cid", ""},
        {"--cid", "555-CALL"},
        {"--cid", "5551234,"},
        {"--cid", "123456789012345678901"},  // longer than a number can be
        {"--cid", " 5551234"},
        {"--cid", "5551234", "--cid-style", "block,wide"},
        {"--cid-style", "block"},  // no --cid
        {"--cid", "5551234", "--cid-time", "13011200"},
        {"--cid", "5551234", "--cid-time", "0101120"},
        {"--cid", "5551234", "--no-cid"},
        {"--ring-count", "0"},
        {"--ring-cycle", "0"},
        {"--first-ring-gap", "soon"},
        {"--ata-dle-h", "x"},
        {"--caller-hangs-up", "later"},
        {"--caller-hangs-up", "busy", "--key", "5"},
        {"--no-event", "--caller-hangs-up", "unnoticed"},
        {"--modem", "bogus"},
        {"--modem"},
        {"--vsm-list", "soft"},  // the Rockwell modem lists nothing
        {"--modem", "data", "--vsm-list", "soft"},
        {"--modem", "v253", "--vsm-list", "odd"},
        {"--modem", "v253", "--vrx-stop", "later"},
        {"--vcon"},
        {"--caller-hangs-up", "loop"},  // not an event of the "#" set
        {"--handset-lifted"},
        {"--modem", "v253", "--handset-lifted", "--caller-hangs-up", "busy"},
        {"--modem", "v253", "--handset-lifted", "--key", "5"},
        {"--calls", "0"},
        {"--keys-during-playback", ""},
        {"--keys-during-playback", "12E"},
        {"--keys-during-playback", "1@soon"},
        {"--keys-during-recording", "@1"},
        {"--fail-after-fclass"},    // no +FCLASS on the Rockwell modem
        {"--vsm-refuse", "short"},  // no +VSM on the Rockwell modem
        {"--modem", "v253", "--vsm-refuse", "1,x"},
        {"--modem", "v253", "--vsm-refuse", ""},
        {"--modem", "v253", "--line-level", "-100"},
        {"--modem", "v253", "--line-level", "loud"},
        {"--line-level", "-50"},
        {"--cid-burst"},  // no --cid
        {"--pty-mode", "0999"},
        {"--pty-mode", "rw"},
        {"--pty-group", ""},
    };
    for (const auto& args : cases) {
        RunResult r = run_to_end(args);
        std::string line;
        for (const auto& a : args) line += a + " ";
        EXPECT_EQ(r.status, 2) << line;
        EXPECT_EQ(r.out.find("pty:"), std::string::npos) << line;
    }
}

// Command state: echo, framing, numeric answers, errors. Each case is a fresh modem and a list of
// (line sent, exact bytes expected back).
struct CommandCase {
    const char* name;
    std::vector<Exchange> steps;
};

TEST(ModemsimCommands, AnswersAsARockwellModem) {
    const std::vector<CommandCase> cases = {
        {"AT both cases", {{"AT", "AT\r\r\nOK\r\n"}, {"at", "at\r\r\nOK\r\n"}}},
        {"bare ATV is numeric, also for its own answer",
         {{"ATV", "ATV\r0\r"},
          {"AT", "AT\r0\r"},
          {"ATJ", "ATJ\r4\r"},
          {"ATV1", "ATV1\r\r\nOK\r\n"}}},
        {"errors",
         {{"hello", "hello\r\r\nERROR\r\n"},
          {"aT", "aT\r\r\nERROR\r\n"},
          {"AT#FOO=1", "AT#FOO=1\r\r\nERROR\r\n"},
          {"AT#VBS=9", "AT#VBS=9\r\r\nERROR\r\n"},
          {"AT-SDR=8", "AT-SDR=8\r\r\nERROR\r\n"},
          {"ATE5", "ATE5\r\r\nERROR\r\n"},
          {"AT#VTX", "AT#VTX\r\r\nERROR\r\n"},  // not in voice mode
          {"AT#VLS=2", "AT#VLS=2\r\r\nERROR\r\n"}}},
        {"the answering machine's init",
         {{"AT", "AT\r\r\nOK\r\n"},
          {"ATV1", "ATV1\r\r\nOK\r\n"},
          {"AT-SDR=7", "AT-SDR=7\r\r\nOK\r\n"},
          {"AT#CLS=8", "AT#CLS=8\r\r\nOK\r\n"},
          {"AT#VBS=4", "AT#VBS=4\r\r\nOK\r\n"},
          {"ATS30=60", "ATS30=60\r\r\nOK\r\n"},
          {"AT#BDR=16", "AT#BDR=16\r\r\nOK\r\n"},
          {"AT#VSP=20", "AT#VSP=20\r\r\nOK\r\n"},
          {"AT#VSD=1", "AT#VSD=1\r\r\nOK\r\n"},
          {"AT#VSS=2", "AT#VSS=2\r\r\nOK\r\n"},
          {"ATS30?", "ATS30?\r\r\n060\r\n\r\nOK\r\n"},
          {"AT#CLS?", "AT#CLS?\r\r\n8\r\n\r\nOK\r\n"}}},
        {"echo off",
         {{"ATE0", "ATE0\r\r\nOK\r\n"},
          {"AT", "\r\nOK\r\n"},
          {"ATE1", "\r\nOK\r\n"},
          {"AT", "AT\r\r\nOK\r\n"}}},
        {"voice answers",
         {{"ATA", "ATA\r\r\nNO CARRIER\r\n"},  // no voice mode yet
          {"AT#CLS=8", "AT#CLS=8\r\r\nOK\r\n"},
          {"ATA", "ATA\r\r\nVCON\r\n"},
          {"AT#VLS=2", "AT#VLS=2\r\r\nVCON\r\n"},
          {"AT#VLS=3", "AT#VLS=3\r\r\nVCON\r\n"},
          {"AT#VLS=6", "AT#VLS=6\r\r\nOK\r\n"},
          {"ATX", "ATX\r\r\nOK\r\n"}}},
        {"speakerphone dial; the empty line after it is nothing",
         {{"AT#CLS=8", "AT#CLS=8\r\r\nOK\r\n"},
          {"AT#VRN=0", "AT#VRN=0\r\r\nOK\r\n"},
          {"AT#VLS=6", "AT#VLS=6\r\r\nOK\r\n"},
          {"ATDT5551234\r", "ATDT5551234\r\r\nVCON\r\n\r"},
          {"AT", "AT\r\r\nOK\r\n"}}},
        {"ATH answers OK", {{"ath", "ath\r\r\nOK\r\n"}}},
        {"caller ID",
         {{"AT#CID=1", "AT#CID=1\r\r\nOK\r\n"},
          {"AT#CID?", "AT#CID?\r\r\n1\r\n\r\nOK\r\n"},
          {"AT#CID=3", "AT#CID=3\r\r\nERROR\r\n"},
          {"ATZ", "ATZ\r\r\nOK\r\n"},
          {"AT#CID?", "AT#CID?\r\r\n0\r\n\r\nOK\r\n"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sim sim({"--ring", "never"});
        ASSERT_TRUE(sim.ok()) << sim.first_line();
        expect_exchanges(sim, c.steps);
    }
}

// A Rockwell habit: DLE h between the echo of ATA and its VCON, more than once.
TEST(ModemsimCommands, HandsetEventsBetweenAtaAndVcon) {
    Sim sim({"--ring", "never", "--ata-dle-h", "3", "--late", "0.3"});
    ASSERT_TRUE(sim.ok());
    ASSERT_TRUE(sim.send("AT#CLS=8\r"));
    ASSERT_NE(sim.read_until("OK\r\n").find("OK"), std::string::npos);
    ASSERT_TRUE(sim.send("ATA\r"));
    EXPECT_EQ(printable(sim.read_exact(4)), printable("ATA\r")) << "the echo comes at once";
    EXPECT_EQ(printable(sim.read_exact(14)), printable("\x10h\x10h\x10h\r\nVCON\r\n"));
}

TEST(ModemsimCommands, LogsEachLineAsReceived) {
    Sim sim({"--ring", "never"});
    ASSERT_TRUE(sim.ok());
    sim.command("AT", "AT\r\r\nOK\r\n");
    sim.command("\r", "\r\r");  // an empty line is not logged
    sim.command("at#cls=8", "at#cls=8\r\r\nOK\r\n");
    sim.command("AT#VTS=[1000,0,7]", "AT#VTS=[1000,0,7]\r\r\nOK\r\n");
    EXPECT_EQ(sim.log("commands.log"), "AT\nat#cls=8\nAT#VTS=[1000,0,7]\n");
}

// Answers that wait: the tone's OK comes after the tone, --late delays answers but not the echo.
TEST(ModemsimCommands, ToneAndLateAnswersWaitTheirTime) {
    struct Case {
        std::vector<std::string> args;
        const char* setup;
        const char* line;
        double min_seconds;  // real time before the answer may come
    };
    const std::vector<Case> cases = {
        {{"--speed", "2"}, "AT#CLS=8", "AT#VTS=[1000,0,7]", 0.3},  // 0.7 s at double speed
        {{"--speed", "2"}, "AT#CLS=8", "AT#VTS=5,6", 1.1},         // two digits of #VBT=12
        {{"--late", "0.5"}, "AT", "ATV1", 0.45},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto args = c.args;
        args.insert(args.end(), {"--ring", "never"});
        Sim sim(args);
        ASSERT_TRUE(sim.ok());
        ASSERT_TRUE(sim.send(c.setup + "\r"s));
        ASSERT_NE(sim.read_until("OK\r\n", 5).find("OK\r\n"), std::string::npos);
        auto t = Clock::now();
        ASSERT_TRUE(sim.send(c.line + "\r"s));
        EXPECT_EQ(sim.read_exact(std::strlen(c.line) + 1), c.line + "\r"s) << "echo";
        EXPECT_EQ(sim.read_exact(6), "\r\nOK\r\n");
        EXPECT_GE(since(t), c.min_seconds);
    }
}

TEST(ModemsimCommands, SilentModemAnswersNothingButHearsEverything) {
    Sim sim({"--silent", "--ring", "2", "--ring-after", "0.1"});
    ASSERT_TRUE(sim.ok());
    ASSERT_TRUE(sim.send("AT\rAT-SDR=7\r"));
    EXPECT_EQ(printable(sim.read_quiet(0.5)), "");
    EXPECT_EQ(sim.log("commands.log"), "AT\nAT-SDR=7\n");
}

// ---------------------------------------------------------------------------------------------
// Rings

TEST(ModemsimRings, ReportTheCadenceWhenDistinctiveRingIsOn) {
    struct Case {
        const char* type;
        std::vector<std::string> setup;  // lines sent (with their answers read) before the ring
        std::string ring;
    };
    const std::vector<Case> cases = {
        {"2", {"AT-SDR=7"}, "\r\nRING2\r\n"},
        {"3", {"AT-SDR=7"}, "\r\nRING3\r\n"},
        {"1", {"AT-SDR=7"}, "\r\nRING1\r\n"},
        {"2", {"AT"}, "\r\nRING\r\n"},        // distinctive reports not enabled
        {"1", {"AT-SDR=2"}, "\r\nRING\r\n"},  // enabled for cadence 2 only
        {"0", {"AT-SDR=7"}, "\r\nRING\r\n"},
        {"2", {"AT-SDR=7", "ATV0"}, "2\r"},  // numeric
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("--ring "s + c.type + " after " + c.setup.back());
        Sim sim({"--ring", c.type, "--ring-after", "2", "--speed", "10"});
        ASSERT_TRUE(sim.ok());
        for (const auto& line : c.setup) {
            ASSERT_TRUE(sim.send(line + "\r"));
            sim.read_exact(line.size() + 1 + (line == "ATV0" ? 2 : 6));
        }
        EXPECT_EQ(printable(sim.read_exact(c.ring.size(), 5)), printable(c.ring));
        EXPECT_TRUE(sim.wait_event("ring RING"));
    }
}

TEST(ModemsimRings, RepeatEachCycleUntilAnswered) {
    Sim sim({"--ring", "2", "--ring-after", "1", "--speed", "10"});
    ASSERT_TRUE(sim.ok());
    sim.command("AT-SDR=7", "AT-SDR=7\r\r\nOK\r\n");
    sim.command("AT#CLS=8", "AT#CLS=8\r\r\nOK\r\n");
    const std::string ring = "\r\nRING2\r\n";
    ASSERT_EQ(printable(sim.read_exact(ring.size())), printable(ring));
    auto first = Clock::now();
    ASSERT_EQ(printable(sim.read_exact(ring.size())), printable(ring));
    EXPECT_GE(since(first), 0.5) << "rings come one per 6 s cycle (0.6 s at --speed 10)";
    EXPECT_EQ(printable(sim.command("ATA", "ATA\r\r\nVCON\r\n")), printable("ATA\r\r\nVCON\r\n"));
    EXPECT_EQ(printable(sim.read_quiet(1.5)), "") << "no ring after answering";
}

// The gaps between ring reports: one cycle each, or a shorter first one as real modems leave.
TEST(ModemsimRings, GapsFollowTheCycleAndTheFirstGap) {
    struct Case {
        std::vector<std::string> args;
        double first, then;  // seconds between reports, real time at --speed 10
    };
    const std::vector<Case> cases = {
        {{}, 0.6, 0.6},
        {{"--first-ring-gap", "4"}, 0.4, 0.6},
        {{"--ring-cycle", "10"}, 1.0, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "default" : c.args[0]);
        std::vector<std::string> args = {"--ring", "0", "--ring-after", "0.5", "--speed", "10"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Sim sim(args);
        ASSERT_TRUE(sim.ok());
        sim.command("AT", "AT\r\r\nOK\r\n");
        Clock::time_point at[3];
        for (auto& t : at) {
            ASSERT_EQ(printable(sim.read_exact(8, 5)), printable("\r\nRING\r\n"));
            t = Clock::now();
        }
        double first = std::chrono::duration<double>(at[1] - at[0]).count();
        double then = std::chrono::duration<double>(at[2] - at[1]).count();
        EXPECT_GT(first, c.first - 0.03);
        EXPECT_LT(first, c.first + 0.15);
        EXPECT_GT(then, c.then - 0.03);
        EXPECT_LT(then, c.then + 0.15);
    }
}

// The caller gives up: the rings stop after --ring-count reports, and no second call comes.
TEST(ModemsimRings, StopAfterTheCountWhenTheCallerGivesUp) {
    Sim sim({"--ring", "0", "--ring-after", "0.5", "--speed", "10", "--ring-count", "2"});
    ASSERT_TRUE(sim.ok());
    sim.command("AT", "AT\r\r\nOK\r\n");
    EXPECT_EQ(printable(sim.read_exact(16, 5)), printable("\r\nRING\r\n\r\nRING\r\n"));
    EXPECT_TRUE(sim.wait_event("ring-stop rings=2"));
    EXPECT_EQ(printable(sim.read_quiet(1.5)), "") << "rang after the caller gave up";
}

// Caller ID between the first and the second ring, exactly as framed, in each of its forms.
TEST(ModemsimRings, CallerIdBetweenTheFirstAndTheSecondRing) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> setup;  // lines sent (with their OK read) before the rings
        std::string expect;              // from the start of the ringing to the second ring
    };
    const std::string ring = "\r\nRING\r\n";
    const std::vector<Case> cases = {
        {"number and name",
         {"--cid", "5551234,SMITH JOHN"},
         {"AT#CID=1"},
         ring +
             "\r\nDATE = 1203\r\n\r\nTIME = 1405\r\n\r\nNMBR = 5551234\r\n\r\nNAME = SMITH "
             "JOHN\r\n" +
             ring},
        {"private, no name",
         {"--cid", "private"},
         {"AT#CID=1"},
         ring + "\r\nDATE = 1203\r\n\r\nTIME = 1405\r\n\r\nNMBR = P\r\n" + ring},
        {"unknown",
         {"--cid", "unknown"},
         {"AT#CID=1"},
         ring + "\r\nDATE = 1203\r\n\r\nTIME = 1405\r\n\r\nNMBR = O\r\n" + ring},
        {"one block, NMBR first, MESG, no spaces",
         {"--cid", "+44207,A,B", "--cid-style", "block,nmbr-first,mesg,no-spaces"},
         {"AT#CID=1"},
         ring + "\r\nNMBR=+44207\r\nNAME=A,B\r\nDATE=1203\r\nTIME=1405\r\nMESG=0B0131\r\n" + ring},
        {"a number written in groups",
         {"--cid", "0900 123 456", "--cid-style", "block"},
         {"AT#CID=1"},
         ring + "\r\nDATE = 1203\r\nTIME = 1405\r\nNMBR = 0900 123 456\r\n" + ring},
        {"before the first ring",
         {"--cid", "5551234", "--cid-style", "early,block"},
         {"AT#CID=1"},
         "\r\nDATE = 1203\r\nTIME = 1405\r\nNMBR = 5551234\r\n" + ring + ring},
        {"numeric answers",
         {"--cid", "5551234"},
         {"AT#CID=1", "ATV0"},
         "2\rDATE = 1203\r\nTIME = "
         "1405\r\nNMBR = 5551234\r\n2\r"},
        {"caller ID not turned on", {"--cid", "5551234"}, {"AT"}, ring + ring},
        {"turned off again", {"--cid", "5551234"}, {"AT#CID=1", "AT#CID=0"}, ring + ring},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--ring",  "0",  "--ring-after", "0.5",
                                         "--speed", "10", "--cid-time",   "12031405"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Sim sim(args);
        ASSERT_TRUE(sim.ok()) << sim.first_line();
        for (const auto& line : c.setup) {
            ASSERT_TRUE(sim.send(line + "\r"));
            sim.read_exact(line.size() + 1 + (line == "ATV0" ? 2 : 6));
        }
        EXPECT_EQ(printable(sim.read_exact(c.expect.size(), 5)), printable(c.expect));
    }
}

TEST(ModemsimRings, CallerIdTakesTheLocalTimeAndAModemWithoutItRefuses) {
    {
        Sim sim({"--ring", "0", "--ring-after", "0.5", "--speed", "10", "--cid", "5551234"});
        ASSERT_TRUE(sim.ok());
        sim.command("AT#CID=1", "AT#CID=1\r\r\nOK\r\n");
        std::string got = sim.read_until("NMBR", 5);
        std::time_t t = std::time(nullptr);
        std::tm tm{};
        localtime_r(&t, &tm);
        char date[32];
        std::strftime(date, sizeof date, "\r\nDATE = %m%d\r\n", &tm);
        EXPECT_NE(got.find(date), std::string::npos) << printable(got);
    }
    {
        Sim sim({"--ring", "0", "--ring-after", "0.5", "--speed", "10", "--no-cid"});
        ASSERT_TRUE(sim.ok());
        EXPECT_EQ(printable(sim.command("AT#CID=1", "AT#CID=1\r\r\nERROR\r\n")),
                  printable("AT#CID=1\r\r\nERROR\r\n"));
        EXPECT_EQ(printable(sim.read_exact(16, 5)), printable("\r\nRING\r\n\r\nRING\r\n"));
    }
}

// A call-waiting burst: the caller ID of a second caller while the line is in use, with no ring
// before or after it.
TEST(ModemsimRings, ACallWaitingBurstIsTheCallerIdAlone) {
    Sim sim({"--ring", "never", "--ring-after", "0.3", "--speed", "10", "--cid", "5551234",
             "--cid-burst", "--cid-time", "12031405"});
    ASSERT_TRUE(sim.ok());
    sim.command("AT#CID=1", "AT#CID=1\r\r\nOK\r\n");
    EXPECT_EQ(printable(sim.read_quiet(1.5)),
              printable("\r\nDATE = 1203\r\n\r\nTIME = 1405\r\n\r\nNMBR = 5551234\r\n"));
    EXPECT_EQ(sim.log("events.log").find("ring "), std::string::npos);
}

// The slave given to a group and a mode, so that a service's user can open it; a group that
// does not exist stops the modem before its pty is named.
TEST(ModemsimPty, TakesTheGroupAndModeItIsGiven) {
    std::string gid = std::to_string(getegid());
    Sim sim({"--ring", "never", "--pty-group", gid, "--pty-mode", "0640"});
    ASSERT_TRUE(sim.ok()) << sim.first_line();
    struct stat st {};
    ASSERT_EQ(stat(sim.pty().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(st.st_gid, getegid());
    RunResult r = run_to_end({"--pty-group", "no-such-group-here"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out.find("pty:"), std::string::npos);
}

TEST(ModemsimRings, NeverMeansNoRing) {
    Sim sim({"--ring", "never", "--ring-after", "0.1", "--speed", "10"});
    ASSERT_TRUE(sim.ok());
    sim.command("AT", "AT\r\r\nOK\r\n");
    EXPECT_EQ(printable(sim.read_quiet(1.0)), "");
}

}  // namespace
