// The V.253 ("+V") call and the choice of command set, with the answering
// machine as a process and a scripted modem on a real pseudo-terminal: the
// trace line by line, the commands that reached the modem, the data played,
// test.msg, the exit status and the port's rate while the modem was spoken to.
#include "tests/support/answer_process.h"
#include "tests/support/scripted_modem.h"

#include "modem/framing.h"
#include "modem/voice_format.h"

#include <gtest/gtest.h>

#include <termios.h>
#include <algorithm>
#include <atomic>
#include <map>
#include <ostream>
#include <string>
#include <vector>

using namespace std::chrono;
using testsupport::Answer;
using testsupport::Chunk;
using testsupport::hex;
using testsupport::Lines;
using testsupport::Pty;
using testsupport::Reply;
using testsupport::says;
using testsupport::ScriptedModem;
using testsupport::voice_data;

namespace {

std::string dle(char code) { return std::string{char(framing::DLE), code}; }

// A Conexant soft modem's list: seven methods, more than one wait's 255
// characters, mu-law among them.
const Lines kSoftList{
    "1,\"UNSIGNED PCM\",8,0,(7200,8000),(0),(0)", "128,\"8-BIT LINEAR\",8,0,(7200,8000),(0),(0)",
    "129,\"ADPCM\",4,0,(7200,8000),(0),(0)",      "130,\"UNSIGNED PCM\",8,0,(7200,8000),(0),(0)",
    "131,\"ULAW\",8,0,(7200,8000),(0),(0)",       "132,\"ALAW\",8,0,(7200,8000),(0),(0)",
    "133,\"LINEAR\",16,0,(7200,8000),(0),(0)"};
// A Conexant controller's: no G.711, so unsigned 8-bit it is.
const Lines kControllerList{"1,\"UNSIGNED PCM\",8,0,8000,0,0", "129,\"IMA ADPCM\",4,0,8000,0,0",
                            "130,\"UNSIGNED PCM\",8,0,8000,0,0", "140,\"2 Bit ADPCM\",2,0,8000,0,0",
                            "141,\"4 Bit ADPCM\",4,0,8000,0,0"};

std::string listing(const Lines& lines) {
    std::string s;
    for (const std::string& l : lines) s += "\r\n" + l;
    return s + "\r\n\r\nOK\r\n";
}

Lines traced(const std::string& command, int code, const Lines& listed = {}) {
    Lines l{"sending: " + command};
    l.insert(l.end(), listed.begin(), listed.end());
    l.push_back("got:" + std::to_string(code));
    return l;
}

void add(Lines* to, const Lines& more) { to->insert(to->end(), more.begin(), more.end()); }

speed_t speed_of(const Pty& pty) {
    termios t = pty.slave_settings();
    return cfgetospeed(&t);
}

class V253Call : public ::testing::Test {
protected:
    void SetUp() override {
        greet1 = voice_data(3000, 1);
        greet2 = voice_data(300, 2);
        // A V.253 call plays only the greetings of its own format (and
        // never the Rockwell greet1.msg): here every format has them.
        testsupport::write_file(dir.file("greet1.msg"), greet1);
        testsupport::write_file(dir.file("greet2.msg"), greet2);
        for (size_t i = 0; i < kVoiceFormatCount; ++i) {
            const std::string f = kVoiceFormats[i].name;
            testsupport::write_file(dir.file("greet1." + f + ".msg"), greet1);
            testsupport::write_file(dir.file("greet2." + f + ".msg"), greet2);
        }
        voice = voice_data(8000, 3);
    }

    // A V.253 modem that lists `methods`, rings after the last set-up
    // command (`last_setup`), and while recording sends the caller's voice,
    // DLE `stop`, then goes on streaming until DLE ! ends the reception.
    void v253_modem(const Lines& methods, char stop, const std::string& last_setup = "AT+IFC=2,2") {
        modem.on("AT+FCLASS=?", says("\r\n0,1,2,8\r\n\r\nOK\r\n"));
        modem.on("AT+VSM=?", says(listing(methods)));
        Reply ring = says("\r\nOK\r\n");
        ring.push_back(Chunk{"\r\nRING\r\n", milliseconds(200), [this] { rate = speed_of(pty); }});
        modem.on(last_setup, ring);
        modem.on("AT#CLS=?", says("\r\nERROR\r\n"));
        modem.on("AT+VLS=1", says("\r\nVCON\r\n"));
        Reply recording = says("\r\nCONNECT\r\n");
        recording.push_back(Chunk{voice, milliseconds(20)});
        if (stop) recording.push_back(Chunk{dle(stop), milliseconds(20)});
        for (int i = 0; i < 40; ++i) recording.push_back(Chunk{"after", milliseconds(50)});
        modem.on("AT+VRX", recording);
        modem.on_end_of_data(says("\r\nOK\r\n"));
        modem.on_escape('!', says(dle(framing::ETX) + "\r\nOK\r\n", 30));
    }

    // The trace of a V.253 call from its set-up commands on.
    Lines v253_call(const Lines& setup, const std::string& format, const Lines& after_recording,
                    const std::string& vsm = "AT+VSM=131,8000,0,0") {
        Lines l = setup;
        for (const std::string& c : {vsm, std::string("AT+VLS=0"), std::string("AT+VSD=128,50"),
                                     std::string("AT+VIT=60"), std::string("AT+IFC=2,2")})
            add(&l, traced(c, 1));
        l.push_back("Modem: V.253 voice commands, voice format " + format + " (8000 Hz)");
        l.push_back("waiting for ring... (or press any key)");
        l.push_back("Got ring type 0");
        add(&l, traced("AT+VLS=1", 2));
        add(&l, play("greet1." + format + ".msg"));
        add(&l, traced("AT+VTS=[1000,0,70]", 1));
        l.push_back("Recording into file test.msg...  (press any key to stop)");
        add(&l, traced("AT+VRX", 3));
        add(&l, after_recording);
        return l;
    }
    static Lines play(const std::string& name) {
        Lines l = traced("AT+VTX", 3);
        add(&l, {"Playing file " + name + "...", "Stopped playing.", "got:1"});
        return l;
    }
    static Lines v253_setup() {
        Lines l;
        for (const char* c : {"AT", "ATV1", "AT+FCLASS=8"}) add(&l, traced(c, 1));
        add(&l, traced("AT+VSM=?", 1, kSoftList));
        return l;
    }
    static Lines v253_commands(const std::string& vsm, const Lines& before = {}) {
        Lines c = before;
        add(&c, {"AT", "ATV1", "AT+FCLASS=8"});
        if (before.empty()) c.push_back("AT+VSM=?");
        add(&c, {vsm, "AT+VLS=0", "AT+VSD=128,50", "AT+VIT=60", "AT+IFC=2,2", "AT+VLS=1", "AT+VTX",
                 "AT+VTS=[1000,0,70]", "AT+VRX"});
        return c;
    }

    testsupport::TempDir dir;
    Pty pty;
    ScriptedModem modem{pty};
    std::string greet1, greet2, voice;
    std::atomic<speed_t> rate{B0};
};

}  // namespace

TEST_F(V253Call, AWholeCallInTheV253Commands) {
    v253_modem(kSoftList, '5');
    modem.start();
    Answer answer(dir.path(), pty.slave_path(), {"--modem", "v253"});
    int status = answer.wait();
    modem.stop();

    Lines want =
        v253_call(v253_setup(), "ulaw", {"Stopped recording because we got a: 53", "got:1"});
    add(&want, {"User pressed: 5"});
    add(&want, play("greet2.ulaw.msg"));
    add(&want, play("test.msg"));
    add(&want, traced("ath", 1));
    EXPECT_EQ(answer.lines(), want);
    EXPECT_EQ(status, 0) << answer.err();
    Lines commands = v253_commands("AT+VSM=131,8000,0,0");
    add(&commands, {"AT+VTX", "AT+VTX", "ath"});
    EXPECT_EQ(modem.lines(), commands);
    EXPECT_EQ(modem.escapes(), "!") << "the reception must end with DLE !, once";
    EXPECT_EQ(modem.early_bytes(), "") << "a command went out before the answer to the one before";
    EXPECT_EQ(rate.load(), B115200) << "the V.253 session runs the port at 115,200 bit/s";
    std::string recorded = testsupport::read_file(dir.file("test.msg"));
    EXPECT_EQ(hex(recorded), hex(voice))
        << "test.msg is not the voice data alone (no CR LF of CONNECT, nothing after the key)";
    ASSERT_EQ(modem.played().size(), 3u);
    EXPECT_EQ(hex(modem.played()[0]), hex(greet1));
    EXPECT_EQ(hex(modem.played()[1]), hex(greet2));
    EXPECT_EQ(hex(modem.played()[2]), hex(recorded));
}

TEST_F(V253Call, TheHandsetLiftedHangsUpAndTheCallersMessageIsKept) {
    v253_modem(kControllerList, 'H');
    modem.start();
    Answer answer(dir.path(), pty.slave_path(), {"--modem", "v253"});
    int status = answer.wait();
    modem.stop();
    Lines setup;
    for (const char* c : {"AT", "ATV1", "AT+FCLASS=8"}) add(&setup, traced(c, 1));
    add(&setup, traced("AT+VSM=?", 1, kControllerList));
    Lines want = v253_call(setup, "u8",
                           {"Stopped recording because we got a: 72", "got:1",
                            "The handset was lifted: the owner has the call; hanging up without "
                            "the second greeting and the replay"},
                           "AT+VSM=1,8000,0,0");
    add(&want, traced("ath", 1));
    EXPECT_EQ(answer.lines(), want);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(hex(testsupport::read_file(dir.file("test.msg"))), hex(voice));
}

// --modem auto against each kind of modem: what it asks, what it concludes.
struct ProbeCase {
    const char* name;
    Reply fclass;         // the answer to AT+FCLASS=?
    Reply vsm;            // to AT+VSM=? (when asked)
    Reply cls;            // to AT#CLS=?
    Lines probe;          // the probe's trace
    const char* verdict;  // the Modem: line, or the refusal line
    int status;
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class Probe : public V253Call, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(Probe, AutoPicksTheSetTheModemSpeaks) {
    const ProbeCase& c = GetParam();
    v253_modem(kSoftList, '5');
    modem.on("AT+FCLASS=?", c.fclass);
    modem.on("AT+VSM=?", c.vsm);
    modem.on("AT#CLS=?", c.cls);
    // A Rockwell modem: rings after its last set-up command, then takes the
    // call as the scripted modem of the Rockwell tests does.
    Reply ring = says("\r\nOK\r\n");
    ring.push_back(Chunk{"\r\nRING\r\n", milliseconds(200), [this] { rate = speed_of(pty); }});
    modem.on("AT#VSS=2", ring);
    modem.on("ATA", says("\r\nVCON\r\n"));
    modem.on("AT#VRX", Reply{Chunk{"\r\nCONNECT\r\n"}, Chunk{voice, milliseconds(20)},
                             Chunk{dle('5'), milliseconds(20)}});
    modem.start();
    Answer answer(dir.path(), pty.slave_path(), {"--modem", "auto"});
    int status = answer.wait();
    modem.stop();
    Lines l = answer.lines();
    EXPECT_EQ(status, c.status) << answer.out();
    ASSERT_GE(l.size(), c.probe.size());
    EXPECT_EQ(Lines(l.begin(), l.begin() + long(c.probe.size())), c.probe);
    EXPECT_NE(std::find(l.begin(), l.end(), c.verdict), l.end()) << answer.out();
    Lines sent = modem.lines();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), "ath") << "every run that opened the port ends with ath";
    if (c.status == 5) {
        EXPECT_EQ(l.back(), "got:1");
        EXPECT_EQ(l[l.size() - 3], c.verdict) << "the refusal, then ath, and nothing else";
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "ATA") +
                      std::count(sent.begin(), sent.end(), "AT+VLS=1"),
                  0)
            << "a modem with no voice commands must not answer the line";
        return;
    }
    bool rockwell = std::string(c.verdict).find("Rockwell") != std::string::npos;
    // The Rockwell set records the CR LF that ends CONNECT, as it always has.
    EXPECT_EQ(hex(testsupport::read_file(dir.file("test.msg"))),
              hex(rockwell ? "\r\n" + voice : voice));
    EXPECT_EQ(rate.load(), rockwell ? B38400 : B115200)
        << "the Rockwell session goes on at 38,400 bit/s, the V.253 one at 115,200";
}

const Lines kProbeStart = [] {
    Lines l;
    for (const char* c : {"AT", "ATV1"}) add(&l, traced(c, 1));
    return l;
}();

Lines probe(const Lines& rest) {
    Lines l = kProbeStart;
    add(&l, rest);
    return l;
}

INSTANTIATE_TEST_SUITE_P(
    Modems, Probe,
    ::testing::Values(
        ProbeCase{"v253", says("\r\n0,1,2,8\r\n\r\nOK\r\n"), says(listing(kSoftList)),
                  says("\r\nERROR\r\n"), probe([] {
                      Lines l = traced("AT+FCLASS=?", 1, {"0,1,2,8"});
                      add(&l, traced("AT+FCLASS=8", 1));
                      add(&l, traced("AT+VSM=?", 1, kSoftList));
                      return l;
                  }()),
                  "Modem: V.253 voice commands, voice format ulaw (8000 Hz)", 0},
        ProbeCase{"rockwell_only", says("\r\nERROR\r\n"), says("\r\nERROR\r\n"),
                  says("\r\n0,8\r\n\r\nOK\r\n"), probe([] {
                      Lines l = traced("AT+FCLASS=?", 0, {"ERROR"});
                      add(&l, traced("AT#CLS=?", 1, {"0,8"}));
                      return l;
                  }()),
                  "Modem: Rockwell voice commands, voice format rockwell (7200 Hz)", 0},
        // Some Rockwell parts take +FCLASS=8 for #CLS=8, but know no +V.
        ProbeCase{"rockwell_with_fclass_8", says("\r\n(0,1,2,8)\r\n\r\nOK\r\n"),
                  says("\r\nERROR\r\n"), says("\r\n0,8\r\n\r\nOK\r\n"), probe([] {
                      Lines l = traced("AT+FCLASS=?", 1, {"(0,1,2,8)"});
                      add(&l, traced("AT+FCLASS=8", 1));
                      add(&l, traced("AT+VSM=?", 0, {"ERROR"}));
                      add(&l, traced("AT#CLS=?", 1, {"0,8"}));
                      return l;
                  }()),
                  "Modem: Rockwell voice commands, voice format rockwell (7200 Hz)", 0},
        ProbeCase{"data_modem", says("\r\n0,1,2\r\n\r\nOK\r\n"), says("\r\nERROR\r\n"),
                  says("\r\nERROR\r\n"), probe([] {
                      Lines l = traced("AT+FCLASS=?", 1, {"0,1,2"});
                      add(&l, traced("AT#CLS=?", 0, {"ERROR"}));
                      return l;
                  }()),
                  "The modem on COM3 speaks no voice command set (AT+FCLASS=? 0,1,2; AT#CLS=? "
                  "ERROR)",
                  5}),
    [](const ::testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.name); });

// Modems that answer badly: each gets one clear line, "ath" still goes out,
// and what was recorded is kept.
TEST_F(V253Call, ANoFormatModemIsRefusedWithWhatItOffered) {
    struct Case {
        const char* name;
        Reply vsm;
        std::vector<std::string> args;
        Reply other;
        const char* line;
    } cases[] = {
        {"garbled",
         says("\r\n1,UNSIGNED PCM,8\r\n\x01\x02\r\n131,\"ULAW\",8,0,(7200,\r\nOK\r\n"),
         {"--modem", "v253"},
         says("\r\nOK\r\n"),
         "The modem on COM3 offers no voice format this program knows (AT+VSM=? lists no method; "
         "3 lines not understood)"},
        {"empty",
         says("\r\nOK\r\n"),
         {"--modem", "v253"},
         says("\r\nOK\r\n"),
         "The modem on COM3 offers no voice format this program knows (AT+VSM=? lists no method)"},
        {"cut_short",
         says("\r\n141,\"4 Bit ADPCM\",4,0,8000,0,0\r\n129,\"IMA"),
         {"--modem", "v253"},
         says("\r\nOK\r\n"),
         "The modem on COM3 offers no voice format this program knows (AT+VSM=? lists 141 \"4 Bit "
         "ADPCM\" 4 bits; the list was cut short)"},
        {"only_vendor_adpcm",
         says(listing({"140,\"2 Bit ADPCM\",2,0,8000,0,0"})),
         {"--modem", "v253"},
         says("\r\nOK\r\n"),
         "The modem on COM3 offers no voice format this program knows (AT+VSM=? lists 140 \"2 Bit "
         "ADPCM\" 2 bits)"},
        {"forced_not_offered",
         says(listing(kControllerList)),
         {"--modem", "v253", "--voice-format", "alaw"},
         says("\r\nOK\r\n"),
         "The modem on COM3 does not offer the voice format alaw at 8000 Hz (AT+VSM=? lists 1 "
         "\"UNSIGNED PCM\" 8 bits, 129 \"IMA ADPCM\" 4 bits, 130 \"UNSIGNED PCM\" 8 bits, 140 \"2 "
         "Bit ADPCM\" 2 bits, 141 \"4 Bit ADPCM\" 4 bits)"},
        {"s16_on_a_uart",
         says(listing(kSoftList)),
         {"--modem", "v253", "--voice-format", "s16"},
         says("\r\nOK\r\n"),
         nullptr},
        // OK to AT+FCLASS=8, ERROR to everything after it.
        {"error_after_fclass_8",
         says("\r\nERROR\r\n"),
         {"--modem", "v253"},
         says("\r\nERROR\r\n"),
         "The modem on COM3 offers no voice format this program knows (AT+VSM=? ERROR)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pty line;
        ScriptedModem m{line};
        m.on_other(c.other);
        for (const char* ok : {"AT", "ATV1", "AT+FCLASS=8", "ath"}) m.on(ok, says("\r\nOK\r\n"));
        m.on("AT+VSM=?", c.vsm);
        m.start();
        Answer answer(dir.path(), line.slave_path(), c.args);
        int status = answer.wait();
        m.stop();
        Lines l = answer.lines();
        EXPECT_EQ(status, 5) << answer.out();
        ASSERT_GE(l.size(), 3u);
        std::string want =
            c.line ? c.line
                   : "The voice format s16 needs 16000 bytes a second, more than COM3 (" +
                         line.slave_path() +
                         ") carries at 115200 bit/s: it needs a USB modem (/dev/ttyACM*)";
        EXPECT_EQ(l[l.size() - 3], want);
        EXPECT_EQ(Lines(l.end() - 2, l.end()), traced("ath", 1));
        EXPECT_EQ(m.lines(), (Lines{"AT", "ATV1", "AT+FCLASS=8", "AT+VSM=?", "ath"}));
    }
}

TEST_F(V253Call, AReceptionThatDoesNotEndIsLeftBoundedAndTheCallGoesOn) {
    struct Case {
        const char* name;
        bool esc_ends;  // DLE ESC gets the DLE ETX that DLE ! did not
        Lines lines;    // after the stop code
    } cases[] = {
        {"esc_ends_it",
         true,
         {"No DLE ETX from the modem a second after DLE !: sending DLE ESC", "got:1"}},
        {"nothing_ends_it",
         false,
         {"No DLE ETX from the modem a second after DLE !: sending DLE ESC",
          "The modem did not end the reception (no DLE ETX after DLE ! and DLE ESC): going on",
          "got:0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pty line;
        ScriptedModem m{line};
        m.on("AT+VSM=?", says(listing(kSoftList)));
        m.on("AT+IFC=2,2", Reply{Chunk{"\r\nOK\r\n"}, Chunk{"\r\nRING\r\n", milliseconds(200)}});
        m.on("AT+VLS=1", says("\r\nOK\r\n"));
        m.on_end_of_data(says("\r\nOK\r\n"));
        Reply recording = says("\r\nCONNECT\r\n");
        recording.push_back(Chunk{voice, milliseconds(20)});
        recording.push_back(Chunk{dle('5'), milliseconds(20)});
        m.on("AT+VRX", recording);
        // A DLE ! that gets nothing; the modem still streams (one chunk a
        // 100 ms) until, maybe, DLE ESC.
        Reply streaming;
        for (int i = 0; i < 60; ++i) streaming.push_back(Chunk{"zz", milliseconds(100)});
        m.on_escape('!', streaming);
        m.on_escape(char(framing::ESC),
                    c.esc_ends ? says(dle(framing::ETX) + "\r\nOK\r\n") : streaming);
        m.start();
        Answer answer(dir.path(), line.slave_path(), {"--modem", "v253"});
        int status = answer.wait();
        m.stop();
        Lines l = answer.lines();
        EXPECT_EQ(status, 0) << answer.out();
        auto stop = std::find(l.begin(), l.end(), "Stopped recording because we got a: 53");
        ASSERT_NE(stop, l.end()) << answer.out();
        EXPECT_EQ(Lines(stop + 1, stop + 1 + long(c.lines.size())), c.lines) << answer.out();
        EXPECT_EQ(m.escapes(), std::string("!") + char(framing::ESC));
        EXPECT_EQ(m.lines().back(), "ath");
        EXPECT_EQ(hex(testsupport::read_file(dir.file("test.msg"))), hex(voice));
    }
}

TEST_F(V253Call, NoConnectMeansNoDataGoesOutAndNothingIsRecorded) {
    testsupport::write_file(dir.file("test.msg"), "an earlier caller's message");
    modem.on("AT+VSM=?", says(listing(kControllerList)));
    modem.on("AT+IFC=2,2", Reply{Chunk{"\r\nOK\r\n"}, Chunk{"\r\nRING\r\n", milliseconds(200)}});
    modem.on("AT+VTX", says("\r\nERROR\r\n"));
    modem.on("AT+VRX", says("\r\nERROR\r\n"));
    modem.on_escape('!', says(dle(framing::ETX) + "\r\nOK\r\n"));
    modem.on_escape(char(framing::ETX), says("\r\nERROR\r\n"));
    modem.start();
    Answer answer(dir.path(), pty.slave_path(), {"--modem", "v253"});
    int status = answer.wait();
    modem.stop();
    Lines l = answer.lines();
    EXPECT_EQ(status, 0) << answer.out();
    for (const char* said :
         {"Cannot play greet1.u8.msg: the modem did not start playing (no CONNECT to AT+VTX)",
          "Cannot record into test.msg: the modem did not start recording (no CONNECT to AT+VRX)",
          "Cannot play test.msg: the modem did not start playing (no CONNECT to AT+VTX)"})
        EXPECT_NE(std::find(l.begin(), l.end(), said), l.end()) << said << "\n" << answer.out();
    EXPECT_EQ(testsupport::read_file(dir.file("test.msg")), "")
        << "the earlier caller's message is not this call's";
    EXPECT_EQ(modem.escapes(), "") << "a reception that never began was ended";
    EXPECT_EQ(modem.played(), Lines{}) << "DLE ETX went to a modem in command state";
    EXPECT_EQ(modem.lines().back(), "ath");
    std::string sent = modem.received();
    EXPECT_EQ(sent.find(greet1.substr(0, 64)), std::string::npos)
        << "a greeting went to a modem in command mode";
}
