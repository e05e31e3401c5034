// Tests of the caller's keys during playbacks and recordings (--keys-during-playback,
// --keys-during-recording), in both command sets. The real program runs as a child process
// (test_host.h); the moments come from its events.log.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "modem/framing.h"
#include "test_host.h"

namespace {

using namespace modemsim_test;

struct Logged {
    double at;  // real seconds since the modem started
    std::string what;
};

// The events.log lines that start with one of `prefixes`.
std::vector<Logged> logged(const Sim& sim, const std::vector<std::string>& prefixes) {
    std::vector<Logged> out;
    std::istringstream in(sim.log("events.log"));
    std::string line;
    while (std::getline(in, line)) {
        size_t space = line.find(' ');
        std::string what = line.substr(space + 1);
        for (const auto& p : prefixes)
            if (what.rfind(p, 0) == 0) out.push_back({std::stod(line.substr(0, space)), what});
    }
    return out;
}

// Five playbacks of `seconds[k]` each: one item a playback, "-" skipping one, an item whose
// moment its playback does not reach waiting for the next, a caller who presses 9 and hangs up
// (busy tone). The keys come as DLE events within the playback, one every 0.3 s.
TEST(ModemsimKeys, KeysDuringPlaybackFollowTheScript) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        Sim::Answered setup;
        const char* play;
        std::string end;  // the answer after DLE ETX
    };
    const std::vector<Case> cases = {
        {"rockwell", {}, {{"AT#CLS=8", "OK"}, {"ATA", "VCON"}}, "AT#VTX", "\r\nVCON\r\n"},
        {"v253",
         {"--modem", "v253"},
         {{"AT+FCLASS=8", "OK"}, {"AT+VLS=1", "OK"}},
         "AT+VTX",
         "\r\nOK\r\n"},
    };
    constexpr double kSpeed = 4;
    const double seconds[] = {2.0, 1.5, 2.0, 0.3, 1.0};  // simulated
    // Each key: the playback it belongs to and its moment after that playback's CONNECT.
    struct Key {
        char key;
        int playback;
        double at;
    };
    const std::vector<Key> expect = {{'0', 1, 0.5}, {'0', 1, 0.8}, {'0', 1, 1.1}, {'0', 1, 1.4},
                                     {'2', 3, 1.0}, {'9', 5, 0.5}, {'b', 5, 0.8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {
            "--ring", "never", "--speed", "4", "--keys-during-playback", "0000 - 2@1 9b"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Sim sim(args);
        ASSERT_TRUE(sim.ok());
        ASSERT_TRUE(sim.answers(c.setup));
        const double rate = c.args.empty() ? 3600 : 8000;
        std::string heard;  // the events the host got, in order
        for (double s : seconds) {
            ASSERT_TRUE(sim.answers({{c.play, "CONNECT"}}));
            ASSERT_TRUE(
                sim.send(dle_double(std::string(static_cast<size_t>(s * rate), 'v')) + "\x10\x03"));
            std::string got = sim.read_until(c.end, 10);
            ASSERT_GE(got.size(), c.end.size());
            EXPECT_EQ(printable(got.substr(got.size() - c.end.size())), printable(c.end));
            for (size_t k = 0; k + 1 < got.size(); ++k)
                if (got[k] == kDle) heard += got[++k];
        }
        EXPECT_EQ(printable(heard), "000029b");
        std::vector<Logged> connects = logged(sim, {"connect-vtx"});
        std::vector<Logged> keys = logged(sim, {"sent-event"});
        ASSERT_EQ(connects.size(), 5u);
        ASSERT_EQ(keys.size(), expect.size());
        for (size_t k = 0; k < keys.size(); ++k) {
            EXPECT_EQ(keys[k].what, "sent-event "s + expect[k].key) << k;
            double after = (keys[k].at - connects[expect[k].playback - 1].at) * kSpeed;
            EXPECT_NEAR(after, expect[k].at, 0.2) << "key " << k;
        }
    }
}

// Keys during a recording come in the caller's stream, between its samples, at their moments;
// the stream goes on around them.
TEST(ModemsimKeys, KeysDuringRecordingComeInTheStream) {
    Sim sim({"--ring", "never", "--speed", "4", "--no-event", "--keys-during-recording", "12@0.5"});
    ASSERT_TRUE(sim.ok());
    ASSERT_TRUE(sim.start_recording());
    framing::Undoubler line;
    size_t samples = 0;
    std::vector<std::pair<char, size_t>> events;  // the code and the samples before it
    auto deadline = after(5);
    while (samples < 7200 && Clock::now() < deadline)
        for (char b : sim.read_exact(64, 1)) {
            framing::Undoubler::Unit u = line.put(static_cast<uint8_t>(b));
            if (u.kind == framing::Undoubler::Kind::data) ++samples;
            if (u.kind == framing::Undoubler::Kind::event)
                events.emplace_back(static_cast<char>(u.byte), samples);
        }
    EXPECT_EQ(samples, 7200u) << "the whole message, keys or not";
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, '1');
    EXPECT_EQ(events[1].first, '2');
    EXPECT_NEAR(static_cast<double>(events[0].second) / 3600, 0.5, 0.1);
    EXPECT_NEAR(static_cast<double>(events[1].second) / 3600, 0.8, 0.1);
}

}  // namespace
