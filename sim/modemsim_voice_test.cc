// Tests of modemsim's voice data, faults and life cycle as a Rockwell modem (the default
// persona): the real program runs as a child process and the test plays the host on its
// pseudo-terminal (test_host.h).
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
// Voice transmit

TEST(ModemsimPlayback, TakesDoubledDataAndAnswersVconOnlyAfterPlayingIt) {
    Sim sim({"--ring", "never", "--speed", "10"});
    ASSERT_TRUE(sim.ok());
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(sim.start_playback());
        const std::string data =
            sample_data(round == 1 ? 7200 : 500);  // 2 s of voice, then a short one
        auto t = Clock::now();
        if (round == 1) {
            ASSERT_TRUE(sim.send(dle_double(data) + "\x10\x03"));
        } else {
            ASSERT_TRUE(sim.send(dle_double(data)));
            // Without DLE ETX the modem keeps waiting, however long the line has been dry.
            EXPECT_EQ(printable(sim.read_quiet(0.3)), "");
            ASSERT_TRUE(sim.send("\x10\x03"s));
        }
        EXPECT_EQ(printable(sim.read_exact(8)), printable("\r\nVCON\r\n"));
        EXPECT_GE(since(t), static_cast<double>(data.size()) / 36000.0)
            << "VCON before the data had played";
        EXPECT_EQ(sim.log("play-" + std::to_string(round) + ".raw"), data);
        EXPECT_TRUE(sim.wait_event("vcon-after-playback"));
    }
    EXPECT_EQ(printable(sim.command("ATH", "ATH\r\r\nOK\r\n")), printable("ATH\r\r\nOK\r\n"));
}

// CTS emulation: with the modem's buffer full the host's non-blocking write gets EAGAIN and
// POLLOUT stays off until the buffer has played down, then comes back.
TEST(ModemsimPlayback, FullBufferStopsTheHostsWrites) {
    Sim sim({"--ring", "never", "--speed", "1"});
    ASSERT_TRUE(sim.ok());
    ASSERT_TRUE(sim.start_playback());
    const std::string chunk(256, 'v');
    size_t accepted = 0;
    bool blocked = false;
    auto start = Clock::now();
    auto deadline = after(5);
    // 64 KB is 18 s of voice: a host must not get that far ahead of the line.
    while (accepted < 65536 && Clock::now() < deadline) {
        ssize_t n = write(sim.fd(), chunk.data(), chunk.size());
        if (n > 0) {
            accepted += static_cast<size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            blocked = true;
            break;
        }
    }
    ASSERT_TRUE(blocked) << "took " << accepted << " bytes without ever pushing back";
    std::printf("[ figures  ] host got %zu bytes (%.2f s of voice) ahead before EAGAIN\n", accepted,
                accepted / 3600.0);

    // The first EAGAIN may be the pty itself being full, if the modem had not yet been scheduled.
    // Give it time to take up that backlog: what still refuses the host after that is CTS.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    double still_buffered = static_cast<double>(accepted) - 3600.0 * since(start);
    ASSERT_GT(still_buffered, 256 + 3600 * 0.1) << "too slow a host to fill the buffer";
    EXPECT_EQ(write(sim.fd(), chunk.data(), chunk.size()), -1)
        << "wrote with the modem's buffer full";
    // CTS comes back at the low mark (256 bytes): more than 0.1 s of voice away.
    pollfd p{sim.fd(), POLLOUT, 0};
    EXPECT_EQ(poll(&p, 1, 50), 0) << "POLLOUT while the modem's buffer is full";
    p.revents = 0;
    EXPECT_EQ(poll(&p, 1, 30000), 1) << "CTS never came back";
    EXPECT_TRUE(p.revents & POLLOUT);
    EXPECT_TRUE(sim.wait_event("cts-off"));
    EXPECT_TRUE(sim.wait_event("cts-on"));

    // DLE CAN drops the rest of the buffer, so VCON follows DLE ETX without playing it all.
    ASSERT_TRUE(sim.send("\x10\x18\x10\x03"s));
    EXPECT_EQ(printable(sim.read_exact(8, 30)), printable("\r\nVCON\r\n"));
    EXPECT_EQ(sim.log("play-1.raw").size(), accepted);
}

TEST(ModemsimPlayback, StallHoldsCtsOffThenResumes) {
    Sim sim({"--ring", "never", "--speed", "2", "--stall-at", "playback:500", "--stall-for", "1"});
    ASSERT_TRUE(sim.ok());
    ASSERT_TRUE(sim.start_playback());
    const std::string data = sample_data(1200);
    const std::string wire = dle_double(data);
    ASSERT_TRUE(sim.send(std::string_view(wire).substr(0, 600)));
    ASSERT_TRUE(sim.wait_event("stall-start"));
    // 600 bytes are below the CTS mark: only the stall can refuse more.
    size_t sent = 600;
    ssize_t n = write(sim.fd(), wire.data() + sent, 1);
    if (n == 1) ++sent;
    EXPECT_EQ(n, -1) << "the host could write during the stall";
    pollfd p{sim.fd(), POLLOUT, 0};
    EXPECT_EQ(poll(&p, 1, 200), 0) << "POLLOUT during the stall";
    ASSERT_TRUE(sim.wait_event("stall-end", 5));
    ASSERT_TRUE(sim.send(std::string_view(wire).substr(sent)));
    ASSERT_TRUE(sim.send("\x10\x03"s));
    EXPECT_EQ(printable(sim.read_exact(8)), printable("\r\nVCON\r\n"));
    EXPECT_EQ(sim.log("play-1.raw"), data);
}

// A play log that cannot be created is reported, and the playback itself goes on.
TEST(ModemsimPlayback, UncreatablePlayLogIsReportedAndPlaybackGoesOn) {
    char tmpl[] = "/tmp/modemsim_logs.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    ASSERT_EQ(mkdir((dir + "/play-1.raw").c_str(), 0755), 0);  // a directory in the file's way
    {
        Sim sim({"--ring", "never", "--speed", "10", "--log", dir});
        ASSERT_TRUE(sim.ok());
        ASSERT_TRUE(sim.start_playback());
        ASSERT_TRUE(sim.send(dle_double(sample_data(500)) + "\x10\x03"));
        EXPECT_EQ(printable(sim.read_exact(8)), printable("\r\nVCON\r\n"));
        std::string events = read_file(dir + "/events.log");
        EXPECT_NE(events.find("log-failed " + dir + "/play-1.raw"), std::string::npos) << events;
        EXPECT_NE(events.find("play-end bytes=500"), std::string::npos) << events;
    }
    std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------------------------
// Voice receive

class ModemsimRecording : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/modemsim_caller.XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        caller_path_ = tmpl;
        caller_ = dle_double(sample_data(6000));  // 1.7 s
        std::ofstream(caller_path_, std::ios::binary) << caller_;
    }
    void TearDown() override { unlink(caller_path_.c_str()); }
    std::string caller_path_;
    std::string caller_;
};

TEST_F(ModemsimRecording, StreamsTheCallerThenTheKeyAndAHostByteEndsIt) {
    Sim sim({"--ring", "never", "--speed", "10", "--caller", caller_path_, "--key", "7"});
    ASSERT_TRUE(sim.ok());
    ASSERT_TRUE(sim.start_recording());
    std::string got = sim.read_exact(caller_.size() + 2);
    EXPECT_EQ(got.size(), caller_.size() + 2);
    EXPECT_TRUE(got.substr(0, caller_.size()) == caller_)
        << "the stream is not the caller file as stored";
    EXPECT_EQ(printable(got.substr(caller_.size())), printable("\x10"
                                                               "7"));
    EXPECT_EQ(printable(sim.read_quiet(0.2)), "") << "nothing after the event";
    // "ATX" ends receive mode with its first character, which then begins the command.
    ASSERT_TRUE(sim.send("ATX\r"));
    const std::string expect = "\x10\x03\r\nVCON\r\nATX\r\r\nOK\r\n";
    EXPECT_EQ(printable(sim.read_exact(expect.size())), printable(expect));
    EXPECT_EQ(printable(sim.command("ATV", "ATV\r0\r")), printable("ATV\r0\r"));
    EXPECT_TRUE(sim.wait_event("sent-event 7"));
    EXPECT_TRUE(sim.wait_event("connect-vrx"));
}

TEST_F(ModemsimRecording, EventVariants) {
    struct Case {
        std::vector<std::string> args;
        std::string tail;    // what follows the stream
        bool whole_message;  // the whole caller file goes out before the tail
    };
    const std::vector<Case> cases = {
        {{"--event", "0x80"}, "\x10\x80", true},
        {{"--event", "3"}, "\x10\x03", true},
        {{"--event", "115"}, "\x10s", true},
        {{"--no-event"}, "", true},
        {{"--key-after", "1.0"},
         "\x10"
         "5",
         false},  // 1 s of the 3,600 B/s stream, then key 5
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args = {"--ring", "never",    "--speed",
                                         "10",     "--caller", caller_path_};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Sim sim(args);
        ASSERT_TRUE(sim.ok());
        ASSERT_TRUE(sim.start_recording());
        std::string got = sim.read_quiet(0.4);
        ASSERT_GE(got.size(), c.tail.size());
        std::string stream = got.substr(0, got.size() - c.tail.size());
        EXPECT_EQ(printable(got.substr(stream.size())), printable(c.tail));
        if (c.whole_message) {
            EXPECT_TRUE(stream == caller_)
                << "stream of " << stream.size() << " bytes, file " << caller_.size();
        } else {
            EXPECT_LT(stream.size(), caller_.size());
            EXPECT_GT(stream.size(), 2000u);
            EXPECT_TRUE(caller_.compare(0, stream.size(), stream) == 0)
                << "not a prefix of the caller file";
        }
        ASSERT_TRUE(sim.send("A"));
        EXPECT_EQ(printable(sim.read_exact(11)), printable("\x10\x03\r\nVCON\r\nA"));
    }
}

// The caller hangs up after the message: the line's samples keep flowing, so S30 (2 s here) never
// fires, and the modem reports the tone as a real one repeats it, or nothing at all.
TEST_F(ModemsimRecording, CallerHangsUpAfterTheMessage) {
    struct Case {
        const char* how;
        const char* vsp;  // AT#VSP, tenths of a second
        std::string events;
        double first, period;  // seconds after the message
    };
    const std::vector<Case> cases = {
        {"busy", "20", "bb", 4, 4}, {"dialtone", "20", "ddd", 3, 3}, {"silence", "20", "q", 2, 0},
        {"silence", "0", "", 0, 0}, {"unnoticed", "20", "", 0, 0},
    };
    constexpr size_t kMessage = 6000;           // samples in the caller file
    constexpr size_t kWant = kMessage + 34200;  // and 9.5 s of the line after it
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how + " #VSP="s + c.vsp);
        Sim sim({"--ring", "never", "--speed", "10", "--caller", caller_path_, "--caller-hangs-up",
                 c.how});
        ASSERT_TRUE(sim.ok());
        sim.command("ATS30=2", "ATS30=2\r\r\nOK\r\n");
        const std::string vsp = "AT#VSP="s + c.vsp;
        sim.command(vsp, vsp + "\r\r\nOK\r\n");
        ASSERT_TRUE(sim.start_recording());
        framing::Undoubler line;
        size_t samples = 0;
        std::string codes;
        std::vector<size_t> at;  // the sample count at each event
        auto deadline = after(10);
        while (samples < kWant && Clock::now() < deadline) {
            for (char b : sim.read_exact(512, 1)) {
                framing::Undoubler::Unit u = line.put(static_cast<uint8_t>(b));
                if (u.kind == framing::Undoubler::Kind::data) ++samples;
                if (u.kind == framing::Undoubler::Kind::event) {
                    codes += static_cast<char>(u.byte);
                    at.push_back(samples);
                }
            }
        }
        ASSERT_GE(samples, kWant) << "the line's samples stopped";
        EXPECT_EQ(printable(codes), printable(c.events));
        for (size_t k = 0; k < at.size(); ++k) {
            double seconds = (static_cast<double>(at[k]) - kMessage) / 3600.0;
            EXPECT_NEAR(seconds, c.first + c.period * static_cast<double>(k), 0.25) << k;
        }
        ASSERT_TRUE(sim.send("A"));
        std::string end = sim.read_until("VCON\r\n", 5);
        ASSERT_GE(end.size(), 10u);
        EXPECT_EQ(printable(end.substr(end.size() - 10)), printable("\x10\x03\r\nVCON\r\n"));
        EXPECT_TRUE(sim.wait_event("receive-end host-byte"));
    }
}

TEST(ModemsimRecordingDefault, GeneratesTwoSecondsWithOnlyDoubledDles) {
    Sim sim({"--ring", "never", "--speed", "10"});
    ASSERT_TRUE(sim.ok());
    ASSERT_TRUE(sim.start_recording());
    std::string got = sim.read_quiet(0.4);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(printable(got.substr(got.size() - 2)), printable("\x10"
                                                               "5"));
    size_t data = 0, doubled = 0;
    for (size_t i = 0; i + 2 < got.size(); ++i, ++data) {
        if (got[i] == kDle) {
            ASSERT_EQ(got[i + 1], kDle) << "lone DLE at " << i;
            ++doubled;
            ++i;
        }
    }
    EXPECT_EQ(data, 7200u) << "2 s at 3,600 bytes per second";
    EXPECT_GT(doubled, 0u) << "the stream should exercise DLE undoubling";
}

TEST(ModemsimRecordingDefault, S30EndsAQuietReceiveAndVoiceMode) {
    Sim sim({"--ring", "never", "--speed", "10", "--no-event"});
    ASSERT_TRUE(sim.ok());
    sim.command("ATS30=3", "ATS30=3\r\r\nOK\r\n");
    ASSERT_TRUE(sim.start_recording());
    std::string got = sim.read_until("VCON\r\n", 10);
    ASSERT_GE(got.size(), 10u);
    EXPECT_EQ(printable(got.substr(got.size() - 10)), printable("\x10\x03\r\nVCON\r\n"));
    EXPECT_TRUE(sim.wait_event("s30-hangup"));
    EXPECT_EQ(printable(sim.command("AT#VTX", "AT#VTX\r\r\nERROR\r\n")),
              printable("AT#VTX\r\r\nERROR\r\n"));
}

// ---------------------------------------------------------------------------------------------
// Faults

// Nothing the host looks for (OK, RING, "0\r", DLE ETX ...) can be made of these.
bool no_answer_chars(const std::string& g) {
    return std::none_of(g.begin(), g.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return std::isalnum(u) || u < 0x20 || u >= 0x7f;
    });
}

TEST(ModemsimFaults, GarbageAfterTheFirstAnswerMatchesNothing) {
    struct Case {
        const char* kind;
        bool (*valid)(const std::string&);
    };
    const std::vector<Case> cases = {
        {"random", [](const std::string& g) { return no_answer_chars(g); }},
        {"nul",
         [](const std::string& g) { return g.find_first_not_of('\0') == std::string::npos; }},
        {"long",
         [](const std::string& g) {
             size_t start = 0, longest = 0;
             for (size_t pos; (pos = g.find("\r\n", start)) != std::string::npos; start = pos + 2)
                 longest = std::max(longest, pos - start);
             std::string text = g;
             text.erase(std::remove_if(text.begin(), text.end(),
                                       [](char c) { return c == '\r' || c == '\n'; }),
                        text.end());
             return longest > 255 && no_answer_chars(text);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        Sim sim({"--ring", "never", "--garbage", "3000:"s + c.kind});
        ASSERT_TRUE(sim.ok());
        ASSERT_TRUE(sim.send("AT\rAT\r"));  // the second answer must come after all of the garbage
        EXPECT_EQ(printable(sim.read_exact(9)), printable("AT\r\r\nOK\r\n"));
        std::string garbage = sim.read_exact(3000);
        EXPECT_EQ(garbage.size(), 3000u);
        EXPECT_TRUE(c.valid(garbage)) << printable(garbage.substr(0, 80));
        EXPECT_EQ(printable(sim.read_exact(9)), printable("AT\r\r\nOK\r\n"));
    }
}

TEST(ModemsimFaults, HangupAtEachMoment) {
    struct Case {
        const char* when;
        const char* ring_after;  // the ring-wait moment; far off where another moment is tested
        int setup;               // 0 init only, 1 playback, 2 recording
        size_t logged;           // play-1.raw size (playback) or stream bytes received (recording)
    };
    const std::vector<Case> cases = {{"ring-wait", "0.5", 0, 0},
                                     {"after:1", "100", 0, 0},
                                     {"playback:700", "100", 1, 700},
                                     {"recording:300", "100", 2, 300}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        Sim sim(
            {"--ring", "2", "--ring-after", c.ring_after, "--speed", "10", "--hangup-at", c.when});
        ASSERT_TRUE(sim.ok());
        sim.command("AT", "AT\r\r\nOK\r\n");
        std::string received;
        if (c.setup == 1) {
            ASSERT_TRUE(sim.start_playback());
            ASSERT_TRUE(sim.send(std::string(1000, 'p')));
        } else if (c.setup == 2) {
            ASSERT_TRUE(sim.start_recording());
            received = sim.read_exact(c.logged + 100, 3);
        }
        EXPECT_TRUE(sim.wait_hangup(5)) << "the host never saw the modem go";
        EXPECT_EQ(sim.wait_exit(5), 0);
        EXPECT_NE(sim.log("events.log").find("modem-gone"), std::string::npos);
        EXPECT_EQ(sim.log("events.log").find(" ring "), std::string::npos) << "rang before going";
        if (c.setup == 1) {
            EXPECT_EQ(sim.log("play-1.raw").size(), c.logged);
        } else if (c.setup == 2) {
            EXPECT_EQ(received.size(), c.logged);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Life cycle

TEST(ModemsimLifecycle, LinkLivesAsLongAsTheModem) {
    std::string link =
        std::filesystem::temp_directory_path() / ("modemsim_link_" + std::to_string(getpid()));
    std::ofstream(link) << "in the way";  // replaced, not refused
    {
        Sim sim({"--ring", "never", "--link", link});
        ASSERT_TRUE(sim.ok());
        char target[256] = {};
        ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(target, sim.pty());
        EXPECT_EQ(printable(sim.command("ath", "ath\r\r\nOK\r\n")), printable("ath\r\r\nOK\r\n"));
        EXPECT_EQ(sim.wait_exit(5), 0);
        struct stat st {};
        EXPECT_NE(lstat(link.c_str(), &st), 0) << "link left behind";
    }
    unlink(link.c_str());
}

// After ATH the modem stays while the host still holds its lock on the port (it may still be
// reading), and goes once the host lets go.
TEST(ModemsimLifecycle, AfterAthWaitsForTheHostToLetGo) {
    Sim sim({"--ring", "never"});
    ASSERT_TRUE(sim.ok());
    ASSERT_EQ(flock(sim.fd(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(printable(sim.command("ath", "ath\r\r\nOK\r\n")), printable("ath\r\r\nOK\r\n"));
    EXPECT_EQ(sim.wait_exit(1.5), -1) << "left while the host held the port";
    flock(sim.fd(), LOCK_UN);
    EXPECT_EQ(sim.wait_exit(5), 0);
}

TEST(ModemsimLifecycle, StopsOnSignalTimeoutAndParentDeath) {
    {
        Sim sim({"--ring", "never"});
        ASSERT_TRUE(sim.ok());
        kill(sim.pid(), SIGTERM);
        EXPECT_EQ(sim.wait_exit(5), 0);
    }
    {
        Sim sim({"--ring", "never", "--timeout", "0.3"});
        ASSERT_TRUE(sim.ok());
        EXPECT_EQ(sim.wait_exit(10), 4);
        EXPECT_NE(sim.log("events.log").find("timeout"), std::string::npos);
    }
    {
        // An intermediate process starts modemsim and dies; as subreaper we inherit and reap it.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        int pipefd[2];
        ASSERT_EQ(pipe(pipefd), 0);
        pid_t middle = fork();
        if (middle == 0) {
            pid_t sim = fork();
            if (sim == 0) {
                int devnull = open("/dev/null", O_WRONLY);
                dup2(devnull, 1);
                execl(MODEMSIM_PATH, MODEMSIM_PATH, "--ring", "never", static_cast<char*>(nullptr));
                _exit(127);
            }
            (void)!write(pipefd[1], &sim, sizeof sim);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it get going
            _exit(0);
        }
        close(pipefd[1]);
        pid_t sim = -1;
        ASSERT_EQ(read(pipefd[0], &sim, sizeof sim), static_cast<ssize_t>(sizeof sim));
        close(pipefd[0]);
        waitpid(middle, nullptr, 0);
        int st = 0;
        pid_t r = 0;
        auto deadline = after(5);
        while ((r = waitpid(sim, &st, WNOHANG)) == 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (r == 0) {
            kill(sim, SIGKILL);
            waitpid(sim, nullptr, 0);
        }
        prctl(PR_SET_CHILD_SUBREAPER, 0);
        EXPECT_EQ(r, sim) << "modemsim outlived its parent";
    }
}

}  // namespace
