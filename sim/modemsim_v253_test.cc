// Tests of modemsim's other personas (--modem v253, both, data): the V.253 "+V" commands as a
// Conexant CX93010 dongle answers them, its voice data at the chosen format's rate, its events
// and caller ID. The real program runs as a child process (test_host.h).
#include <gtest/gtest.h>

#include <termios.h>

#include <cmath>
#include <string>
#include <vector>

#include "modem/framing.h"
#include "test_host.h"

namespace {

using namespace modemsim_test;

std::string ok(const char* line) { return line + "\r\r\nOK\r\n"s; }
std::string error(const char* line) { return line + "\r\r\nERROR\r\n"s; }
// A command's echo, its information lines framed as one block, and OK.
std::string listed(const char* line, const std::string& lines) {
    return line + "\r\r\n"s + lines + "\r\nOK\r\n";
}

const std::string kControllerList =
    "1,\"UNSIGNED PCM\",8,0,8000,0,0\r\n129,\"IMA ADPCM\",4,0,8000,0,0\r\n"
    "130,\"UNSIGNED PCM\",8,0,8000,0,0\r\n140,\"2 Bit ADPCM\",2,0,8000,0,0\r\n"
    "141,\"4 Bit ADPCM\",4,0,8000,0,0\r\n";

TEST(ModemsimPersonas, EachAnswersItsOwnCommandSet) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<Exchange> steps;
    };
    const std::vector<Case> cases = {
        {"v253: +V commands, every # command ERROR",
         {"--modem", "v253"},
         {{"AT+FCLASS=?", "AT+FCLASS=?\r\r\n0,1,2,8\r\n\r\nOK\r\n"},
          {"AT#CLS=8", error("AT#CLS=8")},
          {"AT#CLS=?", error("AT#CLS=?")},
          {"AT-SDR=7", error("AT-SDR=7")},
          {"AT#CID=1", error("AT#CID=1")},
          {"AT+VSM=?", listed("AT+VSM=?", kControllerList)},
          {"AT+VLS=1", error("AT+VLS=1")},  // not in voice mode yet
          {"AT+FCLASS=8", ok("AT+FCLASS=8")},
          {"AT+FCLASS?", "AT+FCLASS?\r\r\n8\r\n\r\nOK\r\n"},
          {"AT+VSM?", "AT+VSM?\r\r\n1,8000,0,0\r\n\r\nOK\r\n"},
          {"AT+VSM=129,8000", ok("AT+VSM=129,8000")},
          {"AT+VSM=131,8000", error("AT+VSM=131,8000")},  // no ULAW on a controller
          {"AT+VSM=1,7200", error("AT+VSM=1,7200")},      // 8,000 Hz only
          {"AT+VSM=1,8000,0,0", ok("AT+VSM=1,8000,0,0")},
          {"AT+VLS=0", ok("AT+VLS=0")},
          {"AT+VSD=128,50", ok("AT+VSD=128,50")},
          {"AT+VSD?", "AT+VSD?\r\r\n128,50\r\n\r\nOK\r\n"},
          {"AT+VIT=60", ok("AT+VIT=60")},
          {"ATS30?", "ATS30?\r\r\n060\r\n\r\nOK\r\n"},  // one inactivity timer
          {"AT+IFC=2,2", ok("AT+IFC=2,2")},
          {"AT+IFC=3,2", error("AT+IFC=3,2")},
          {"AT+VCID=1", ok("AT+VCID=1")},
          {"AT+VCID?", "AT+VCID?\r\r\n1\r\n\r\nOK\r\n"},
          {"AT+VIP", ok("AT+VIP")},
          {"AT+VIT?", "AT+VIT?\r\r\n0\r\n\r\nOK\r\n"},
          {"AT+VSM?", "AT+VSM?\r\r\n1,8000,0,0\r\n\r\nOK\r\n"},
          {"AT+VDR=1,0", error("AT+VDR=1,0")},  // distinctive ring is not simulated
          {"AT+FCLASS=8;+VLS=0", ok("AT+FCLASS=8;+VLS=0")},
          {"ATZ", ok("ATZ")},
          {"AT+VCID?", "AT+VCID?\r\r\n0\r\n\r\nOK\r\n"},  // forgotten at the reset
          {"AT+FCLASS?", "AT+FCLASS?\r\r\n0\r\n\r\nOK\r\n"}}},
        {"v253: the soft modem's list",
         {"--modem", "v253", "--vsm-list", "soft"},
         {{"AT+VSM=?", listed("AT+VSM=?",
                              "1,\"UNSIGNED PCM\",8,0,(7200,8000),(0),(0)\r\n"
                              "128,\"8-BIT LINEAR\",8,0,(7200,8000),(0),(0)\r\n"
                              "129,\"ADPCM\",4,0,(7200,8000),(0),(0)\r\n"
                              "130,\"UNSIGNED PCM\",8,0,(7200,8000),(0),(0)\r\n"
                              "131,\"ULAW\",8,0,(7200,8000),(0),(0)\r\n"
                              "132,\"ALAW\",8,0,(7200,8000),(0),(0)\r\n"
                              "133,\"LINEAR\",16,0,(7200,8000),(0),(0)\r\n")},
          {"AT+VSM=131,8000", ok("AT+VSM=131,8000")},
          {"AT+VSM=132,7200", ok("AT+VSM=132,7200")}}},
        {"v253: a MultiTech's range of rates and silence values, its lines as its reference has "
         "them",
         {"--modem", "v253", "--vsm-list", "multitech"},
         {{"AT+VSM=?", listed("AT+VSM=?",
                              "128, \"SIGNED PCM\", 8, 0, (7200-8000, 11025), (127-129), (0-50)\r\n"
                              "132, \"ADPCM/AQ\", 2, 0, (7200), (127-129), (0-50)\r\n")},
          {"AT+VSM=128,11025", ok("AT+VSM=128,11025")},
          {"AT+VSM=128,12000", error("AT+VSM=128,12000")},
          {"AT+VSM=128,8000,0,0", error("AT+VSM=128,8000,0,0")},  // 0 is no sensitivity of it
          {"AT+VSM=128,8000,129,51", error("AT+VSM=128,8000,129,51")},
          {"AT+VSM=128,8000,127,0", ok("AT+VSM=128,8000,127,0")}}},
        {"v253: --vsm-refuse short, as the MT5634 reference: all four parameters or ERROR",
         {"--modem", "v253", "--vsm-refuse", "short"},
         {{"AT+VSM=1,8000", error("AT+VSM=1,8000")},
          {"AT+VSM=1,8000,0", error("AT+VSM=1,8000,0")},
          {"AT+VSM=1,8000,0,0", ok("AT+VSM=1,8000,0,0")},
          {"AT+VSM?", "AT+VSM?\r\r\n1,8000,0,0\r\n\r\nOK\r\n"}}},
        {"v253: --vsm-refuse of listed methods, and of all",
         {"--modem", "v253", "--vsm-refuse", "1,130"},
         {{"AT+VSM=1,8000,0,0", error("AT+VSM=1,8000,0,0")},
          {"AT+VSM=130,8000,0,0", error("AT+VSM=130,8000,0,0")},
          {"AT+VSM=129,8000,0,0", ok("AT+VSM=129,8000,0,0")}}},
        {"v253: --vsm-refuse all",
         {"--modem", "v253", "--vsm-refuse", "all"},
         {{"AT+VSM=?", listed("AT+VSM=?", kControllerList)},
          {"AT+VSM=129,8000,0,0", error("AT+VSM=129,8000,0,0")},
          {"AT+VSM=1,8000,0,0", error("AT+VSM=1,8000,0,0")}}},
        {"v253: an empty list",
         {"--modem", "v253", "--vsm-list", "empty"},
         {{"AT+VSM=?", ok("AT+VSM=?")}, {"AT+VSM=1,8000", error("AT+VSM=1,8000")}}},
        {"both: each set",
         {"--modem", "both"},
         {{"AT+FCLASS=?", "AT+FCLASS=?\r\r\n0,1,2,8\r\n\r\nOK\r\n"},
          {"AT#CLS=?", "AT#CLS=?\r\r\n0,1,2,8\r\n\r\nOK\r\n"},
          {"AT-SDR=7", ok("AT-SDR=7")},
          {"AT#CLS=8", ok("AT#CLS=8")},
          {"AT+FCLASS?", "AT+FCLASS?\r\r\n8\r\n\r\nOK\r\n"},
          {"AT+VSM=?", listed("AT+VSM=?", kControllerList)},
          {"AT#VLS=2", "AT#VLS=2\r\r\nVCON\r\n"}}},
        {"data: a fax/data modem",
         {"--modem", "data"},
         {{"AT+FCLASS=?", "AT+FCLASS=?\r\r\n0,1,2\r\n\r\nOK\r\n"},
          {"AT+FCLASS=8", error("AT+FCLASS=8")},
          {"AT+FCLASS=1", ok("AT+FCLASS=1")},
          {"AT+VSM=?", error("AT+VSM=?")},
          {"AT+VLS=1", error("AT+VLS=1")},
          {"AT#CLS=?", error("AT#CLS=?")},
          {"AT#CLS=8", error("AT#CLS=8")}}},
        {"v253: a modem that takes +FCLASS=8 and nothing after it",
         {"--modem", "v253", "--fail-after-fclass"},
         {{"AT", ok("AT")},
          {"AT+FCLASS=8", ok("AT+FCLASS=8")},
          {"AT", error("AT")},
          {"AT+VSM=?", error("AT+VSM=?")}}},
        {"v253 and rockwell: CONNECT that never comes",
         {"--modem", "both", "--no-connect"},
         {{"AT+FCLASS=8", ok("AT+FCLASS=8")},
          {"AT+VTX", "AT+VTX\r"},
          {"AT#VRX", "AT#VRX\r"},
          {"AT", ok("AT")}}},
        {"rockwell: no +V at all, as before",
         {},
         {{"AT+FCLASS=?", error("AT+FCLASS=?")}, {"AT+VSM=?", error("AT+VSM=?")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--ring", "never"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Sim sim(args);
        ASSERT_TRUE(sim.ok()) << sim.first_line();
        expect_exchanges(sim, c.steps);
    }
}

// A listing cut off in the middle of a line: no result follows, and the modem still takes the
// next command.
TEST(ModemsimPersonas, CutListingEndsWithoutAResult) {
    Sim sim({"--ring", "never", "--modem", "v253", "--vsm-list", "cut"});
    ASSERT_TRUE(sim.ok());
    ASSERT_TRUE(sim.send("AT+VSM=?\r"));
    EXPECT_EQ(printable(sim.read_quiet(0.3)),
              printable("AT+VSM=?\r\r\n1,\"UNSIGNED PCM\",8,0,8000,0,0\r\n"
                        "129,\"IMA ADPCM\",4,0,8000,0,0\r\n130,\"UNSI"));
    EXPECT_EQ(printable(sim.command("AT", ok("AT"))), printable(ok("AT")));
}

// Voice mode on the line at 115,200 bit/s, as a V.253 host sets it up. `taken`: the answer to
// AT+VLS=1.
::testing::AssertionResult v253_call(Sim& sim, const char* format, const char* data_command,
                                     const char* taken = "OK") {
    if (!sim.set_baud(B115200)) return ::testing::AssertionFailure() << "no 115,200 bit/s";
    return sim.answers({{"AT+FCLASS=8", "OK"},
                        {"AT+VSM="s + format, "OK"},
                        {"AT+VLS=1", taken},
                        {data_command, "CONNECT"}});
}

// Playback at the format's bytes a second; DLE ETX answered OK (or VCON) once it has played.
TEST(ModemsimV253, PlaysAtTheFormatsRateAndAnswersOkAfterIt) {
    struct Case {
        const char* format;
        std::vector<std::string> args;
        double bytes_per_second;
        const char* end;
    };
    const std::vector<Case> cases = {
        {"1,8000", {}, 8000, "\r\nOK\r\n"},
        {"129,8000", {}, 4000, "\r\nOK\r\n"},
        {"1,8000", {"--vcon"}, 8000, "\r\nVCON\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format + " "s + (c.args.empty() ? "" : c.args[0]));
        std::vector<std::string> args = {"--ring", "never", "--modem", "v253", "--speed", "10"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Sim sim(args);
        ASSERT_TRUE(sim.ok());
        ASSERT_TRUE(v253_call(sim, c.format, "AT+VTX", c.args.empty() ? "OK" : "VCON"));
        const std::string data = sample_data(8000);
        auto t = Clock::now();
        ASSERT_TRUE(sim.send(dle_double(data) + "\x10\x03"));
        EXPECT_EQ(printable(sim.read_exact(std::strlen(c.end), 10)), printable(c.end));
        const double played = since(t), expected = 8000 / c.bytes_per_second / 10;
        EXPECT_GT(played, expected * 0.95) << "answered before the data had played";
        EXPECT_LT(played, expected + 0.3) << "played slower than the format's rate";
        EXPECT_EQ(sim.log("play-1.raw"), data);
        EXPECT_EQ(sim.log("events.log").find("port-slow"), std::string::npos);
    }
}

// Only DLE ! (or DLE ESC) ends reception; any other byte from the host is dropped. The stream is
// two seconds at the format's rate, then the key.
TEST(ModemsimV253, OnlyTheStopSequenceEndsReception) {
    struct Case {
        std::vector<std::string> args;
        std::string stop;  // ends reception
        std::vector<std::string> ignored;
    };
    const std::vector<Case> cases = {
        {{}, "\x10!", {"AT\r", "\x10\x03"}},
        {{}, "\x10\x1b", {"A"}},
        {{"--vrx-stop", "esc"}, "\x10\x1b", {"\x10!"}},
        {{"--vrx-stop", "never"}, "", {"\x10!", "\x10\x1b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? printable(c.stop) : c.args[1]);
        std::vector<std::string> args = {"--ring", "never", "--modem", "v253", "--speed", "10"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Sim sim(args);
        ASSERT_TRUE(sim.ok());
        ASSERT_TRUE(v253_call(sim, "1,8000", "AT+VRX"));
        framing::Undoubler line;
        size_t samples = 0;
        std::string events;
        auto deadline = after(5);
        while (events.empty() && Clock::now() < deadline)
            for (char b : sim.read_exact(1, 1)) {
                framing::Undoubler::Unit u = line.put(static_cast<uint8_t>(b));
                if (u.kind == framing::Undoubler::Kind::data) ++samples;
                if (u.kind == framing::Undoubler::Kind::event) events += static_cast<char>(u.byte);
            }
        EXPECT_EQ(samples, 16000u) << "2 s at 8,000 bytes a second";
        EXPECT_EQ(events, "5");
        for (const auto& bytes : c.ignored) ASSERT_TRUE(sim.send(bytes));
        EXPECT_EQ(printable(sim.read_quiet(0.3)), "") << "reception ended without the stop";
        if (c.stop.empty()) continue;
        ASSERT_TRUE(sim.send(c.stop));
        EXPECT_EQ(printable(sim.read_exact(8)), printable("\x10\x03\r\nOK\r\n"));
        EXPECT_EQ(printable(sim.command("AT", ok("AT"))), printable(ok("AT")));
    }
}

// After the caller has gone unnoticed, --line-level: the line's samples are noise at a level, or
// silence, in the chosen method's coding (an empty --caller: the line at once).
TEST(ModemsimV253, TheLinesSamplesAtTheLevelGivenInTheFormatsCoding) {
    struct Case {
        const char* format;
        const char* level;
        double low, high;  // the RMS about the coding's zero, in 16-bit units
    };
    // -30 dBm0 is 510 in 16-bit units, -50 dBm0 51 (0 dBm0: 3.14 dB below full scale).
    const std::vector<Case> cases = {{"1,8000", "silent", 0, 0},
                                     {"1,8000", "-30", 450, 570},
                                     {"132,8000", "-50", 44, 58},  // A-law
                                     {"131,8000", "silent", 0, 0}};
    char empty[] = "/tmp/modemsim_empty.XXXXXX";
    int fd = mkstemp(empty);
    ASSERT_GE(fd, 0);
    close(fd);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format + " "s + c.level);
        Sim sim({"--ring", "never", "--modem", "v253", "--vsm-list", "soft", "--speed", "10",
                 "--caller", empty, "--caller-hangs-up", "unnoticed", "--line-level", c.level});
        ASSERT_TRUE(sim.ok());
        ASSERT_TRUE(v253_call(sim, c.format, "AT+VRX"));
        framing::Undoubler line;
        double sum = 0;
        size_t n = 0;
        auto deadline = after(5);
        while (n < 8000 && Clock::now() < deadline)
            for (char b : sim.read_exact(1, 1)) {
                framing::Undoubler::Unit u = line.put(static_cast<uint8_t>(b));
                if (u.kind != framing::Undoubler::Kind::data) continue;
                double s = 0;
                if (c.format == "1,8000"s) s = (int(u.byte) - 128) * 256.0;
                if (c.format == "131,8000"s) s = u.byte == 0xFF || u.byte == 0x7F ? 0 : 1e9;
                if (c.format == "132,8000"s) {  // A-law, the first segments: 16 units a step
                    int a = u.byte ^ 0x55, seg = (a & 0x70) >> 4, t = (a & 0x0F) << 4;
                    t = seg == 0 ? t + 8 : (t + 0x108) << (seg - 1);
                    s = (a & 0x80) ? t : -t;
                }
                sum += s * s;
                ++n;
            }
        ASSERT_EQ(n, 8000u);
        double rms = std::sqrt(sum / double(n));
        EXPECT_GE(rms, c.low);
        EXPECT_LE(rms, c.high);
    }
    unlink(empty);
}

// The V.253 events: the loop current broken (the caller hung up) and a handset lifted (the owner
// took the call); the line's samples keep flowing after either.
TEST(ModemsimV253, LoopBreakAndHandsetEvents) {
    struct Case {
        std::vector<std::string> args;
        char code;
        double after_message;  // seconds
    };
    const std::vector<Case> cases = {{{"--caller-hangs-up", "loop"}, 'l', 0.5},
                                     {{"--handset-lifted"}, 'H', 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args = {"--ring", "never", "--modem", "v253", "--speed", "10"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Sim sim(args);
        ASSERT_TRUE(sim.ok());
        ASSERT_TRUE(v253_call(sim, "1,8000", "AT+VRX"));
        framing::Undoubler line;
        size_t samples = 0, at = 0;
        std::string events;
        auto deadline = after(5);
        while (samples < 16000 + 8000 && Clock::now() < deadline)
            for (char b : sim.read_exact(256, 1)) {
                framing::Undoubler::Unit u = line.put(static_cast<uint8_t>(b));
                if (u.kind == framing::Undoubler::Kind::data) ++samples;
                if (u.kind == framing::Undoubler::Kind::event) {
                    events += static_cast<char>(u.byte);
                    at = samples;
                }
            }
        EXPECT_EQ(events, std::string(1, c.code));
        EXPECT_NEAR((static_cast<double>(at) - 16000) / 8000, c.after_message, 0.1);
        EXPECT_GE(samples, 24000u) << "the line went quiet after the event";
    }
}

// Caller ID after AT+VCID=1: the dongle's tags without spaces, unless told otherwise.
TEST(ModemsimV253, CallerIdWithoutSpaces) {
    const std::string ring = "\r\nRING\r\n";
    struct Case {
        std::vector<std::string> args;
        std::string expect;
    };
    const std::vector<Case> cases = {
        {{},
         ring + "\r\nDATE=1203\r\n\r\nTIME=1405\r\n\r\nNMBR=5551234\r\n\r\nNAME=SMITH\r\n" + ring},
        {{"--cid-style", "spaces,block"},
         ring + "\r\nDATE = 1203\r\nTIME = 1405\r\nNMBR = 5551234\r\nNAME = SMITH\r\n" + ring},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--modem",      "v253",          "--ring",     "0",
                                         "--ring-after", "0.5",           "--speed",    "10",
                                         "--cid",        "5551234,SMITH", "--cid-time", "12031405"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Sim sim(args);
        ASSERT_TRUE(sim.ok());
        sim.command("AT+VCID=1", ok("AT+VCID=1"));
        EXPECT_EQ(printable(sim.read_exact(c.expect.size(), 5)), printable(c.expect));
    }
}

// Tones in hundredths of a second; the line dropped by a device other than the line; a port
// slower than the format needs is logged.
TEST(ModemsimV253, TonesLineSelectionAndPortRate) {
    Sim sim({"--ring", "never", "--modem", "v253", "--speed", "2"});
    ASSERT_TRUE(sim.ok());
    sim.command("AT+FCLASS=8", ok("AT+FCLASS=8"));
    sim.command("AT+VLS=1", ok("AT+VLS=1"));
    auto t = Clock::now();
    EXPECT_EQ(printable(sim.command("AT+VTS=[1000,0,70]", ok("AT+VTS=[1000,0,70]"))),
              printable(ok("AT+VTS=[1000,0,70]")));
    EXPECT_GE(since(t), 0.33) << "0.7 s at double speed";
    EXPECT_LT(since(t), 0.7) << "counted in tenths, not hundredths";
    sim.command("AT+VLS=4", ok("AT+VLS=4"));
    EXPECT_TRUE(sim.wait_event("line-dropped vls=4"));
    sim.command("AT+VTX", "AT+VTX\r\r\nCONNECT\r\n");  // at the test host's 38,400 bit/s
    EXPECT_TRUE(sim.wait_event("port-slow baud=38400 need=115200"));
}

}  // namespace
