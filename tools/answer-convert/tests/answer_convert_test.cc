// The answer-convert executable run as a process on real files, with the real sox and
// pvftools: sound -> message -> WAV -> message, recordings as the machine
// leaves them, and every way it must fail cleanly.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include "convert_fixture.h"
#include "msgframe.h"
#include "testutil.h"
#include "version.h"

namespace {

using namespace convert_test;
constexpr std::uint8_t D = framing::DLE;

// Resampling, mixing down, coding and decoding keep the sound: level and pitch
// of a tone come back. Catches wrong byte order, sample scaling (the PVF
// formats disagree on it), rate and nibble mistakes, which all still "work".
TEST_F(AnswerConvertTest, ToneSurvivesToMsgAndToWav) {
    REQUIRE_TOOLS();
    const std::string tone = dir_ / "tone.wav", msg = dir_ / "tone.msg";
    // 24-bit stereo at 8 kHz: sox must resample, mix down and dither.
    sox({"-n", "-r", "8000", "-c", "2", "-b", "24", tone, "synth", "1", "sine", "440", "vol",
         "0.5"});
    convert("to-msg", tone, msg);
    ASSERT_FALSE(HasFatalFailure());

    const Bytes m = testutil::read_file(msg);
    const testutil::Samples s = testutil::from_message(m);
    EXPECT_EQ(testutil::to_message(s.bytes), m) << "not a cleanly DLE-doubled stream";
    EXPECT_EQ(s.bytes.size(), 3600u) << "one second is 7200 samples, two per byte";

    struct stat st;
    ASSERT_EQ(stat(msg.c_str(), &st), 0);
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << "output keeps the temporary file's mode";

    const Wav w = wav_of(msg);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(w.format, 1);
    EXPECT_EQ(w.channels, 1);
    EXPECT_EQ(w.rate, 7200u);
    EXPECT_EQ(w.bits, 16);
    ASSERT_EQ(w.samples.size(), 2 * s.bytes.size());

    // Skip the coder's settling time at the start.
    double sum = 0;
    int crossings = 0;
    const std::size_t from = 720;
    for (std::size_t i = from; i < w.samples.size(); ++i) {
        sum += double(w.samples[i]) * w.samples[i];
        if ((w.samples[i] < 0) != (w.samples[i - 1] < 0)) ++crossings;
    }
    const double seconds = double(w.samples.size() - from) / 7200;
    const double rms = std::sqrt(sum / double(w.samples.size() - from));
    EXPECT_NEAR(rms, 0.5 * 32767 / std::sqrt(2.0), 0.3 * 11585) << "level changed";
    EXPECT_NEAR(crossings / 2.0 / seconds, 440, 15) << "pitch changed";
}

// Message -> WAV -> message gives back the same bytes (the WAV is at the
// message's own rate, and the coder reproduces its own output), and data
// bytes 0x10 come through both directions.
TEST_F(AnswerConvertTest, MessageSurvivesToWavAndBack) {
    REQUIRE_TOOLS();
    const std::string src = dir_ / "square.wav", a = dir_ / "a.msg", c = dir_ / "c.msg";
    // A 100 Hz square wave makes the coder emit the byte 0x10 a few hundred
    // times a second; without any, this test would prove nothing about DLEs.
    sox({"-n", "-r", "7200", "-c", "1", "-b", "16", src, "synth", "2", "square", "100", "vol",
         "0.5"});
    convert("to-msg", src, a);
    ASSERT_FALSE(HasFatalFailure());
    const Bytes msg_a = testutil::read_file(a);
    const testutil::Samples s = testutil::from_message(msg_a);
    ASSERT_GT(std::count(s.bytes.begin(), s.bytes.end(), D), 10) << "signal no longer yields 0x10";
    EXPECT_EQ(testutil::to_message(s.bytes), msg_a) << "not a cleanly DLE-doubled stream";

    const Wav w = wav_of(a);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(w.samples.size(), 2 * s.bytes.size()) << "DLEs not undoubled on the way to WAV";

    convert("to-msg", a + ".wav", c);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(testutil::read_file(c), msg_a);
}

// Files as the recorder leaves them: empty, cut anywhere (even inside a
// pair), and a file holding a lone DLE the recorder never writes, read as
// answer plays it. The decoder is causal, so a cut file must decode to a
// prefix of the whole one.
TEST_F(AnswerConvertTest, RecordingsAsTheMachineWritesThemConvert) {
    REQUIRE_TOOLS();
    const std::string src = dir_ / "square.wav", full = dir_ / "full.msg";
    sox({"-n", "-r", "7200", "-c", "1", "-b", "16", src, "synth", "1", "square", "100", "vol",
         "0.5"});
    convert("to-msg", src, full);
    ASSERT_FALSE(HasFatalFailure());
    const Bytes whole = testutil::read_file(full);
    const Wav whole_wav = wav_of(full);
    ASSERT_FALSE(HasFatalFailure());

    // First DLE pair past the start, and an odd cut not next to any DLE.
    std::size_t pair = 100;
    while (pair + 1 < whole.size() && !(whole[pair] == D && whole[pair + 1] == D)) ++pair;
    ASSERT_LT(pair + 1, whole.size()) << "no DLE pair to cut";
    std::size_t plain = whole.size() / 2 | 1;
    while (whole[plain - 1] == D || whole[plain] == D) plain += 2;

    struct Case {
        const char* name;
        Bytes message;
        bool warns;
        std::size_t tail = 0;  // samples at the end that are not the whole one's
    };
    const Bytes cut(whole.begin(), whole.begin() + long(plain));
    Bytes with_lone_dle = cut;
    with_lone_dle.insert(with_lone_dle.end(), {D, 0x03});  // two sample bytes, four samples
    const Case cases[] = {
        {"empty recording", {}, false},
        {"cut between the bytes of a pair", Bytes(whole.begin(), whole.begin() + long(pair) + 1),
         false},
        {"cut at an odd length", cut, false},
        {"a lone DLE, then the end-of-data byte", with_lone_dle, true, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir_ / "case.msg", out = dir_ / "case.wav";
        testutil::write_file(in, c.message);
        const testutil::Ran r = convert({"to-wav", in, out});
        ASSERT_TRUE(r.result.ok()) << r.result.describe() << "\n" << r.output;
        EXPECT_EQ(r.output.find("warning") != std::string::npos, c.warns) << r.output;
        Wav w;
        ASSERT_TRUE(parse_wav(testutil::read_file(out), w));
        EXPECT_EQ(w.rate, 7200u);
        const std::size_t expected = 2 * testutil::from_message(c.message).bytes.size();
        ASSERT_EQ(w.samples.size(), expected);
        ASSERT_LE(expected, whole_wav.samples.size());
        EXPECT_TRUE(std::equal(w.samples.begin(), w.samples.end() - long(c.tail),
                               whole_wav.samples.begin()))
            << "does not decode as the start of the whole recording";
    }
}

// sox dithers when it cuts 24-bit input to 16 bits; at a whisper that noise
// reaches the coder, so only a fixed random start keeps the result repeatable (and
// the committed demo voices stable).
TEST_F(AnswerConvertTest, SameSoundGivesSameMessage) {
    REQUIRE_TOOLS();
    const std::string quiet = dir_ / "quiet.wav", a = dir_ / "a.msg", b = dir_ / "b.msg";
    sox({"-n", "-r", "8000", "-c", "1", "-b", "24", quiet, "synth", "1", "sine", "440", "vol",
         "0.001"});
    convert("to-msg", quiet, a);
    convert("to-msg", quiet, b);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(testutil::read_file(a), testutil::read_file(b));
}

TEST_F(AnswerConvertTest, EmptySoundGivesEmptyMessage) {
    REQUIRE_TOOLS();
    const std::string empty = dir_ / "empty.wav", msg = dir_ / "empty.msg";
    sox({"-n", "-r", "8000", "-c", "1", "-b", "16", empty, "trim", "0", "0"});
    convert("to-msg", empty, msg);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(testutil::read_file(msg).empty());
    const Wav w = wav_of(msg);
    EXPECT_TRUE(w.samples.empty());
}

// Failures: one line on stderr naming the file and the reason, non-zero exit,
// nothing new in the output directory (no temporary left either) and an
// existing output file untouched.
TEST_F(AnswerConvertTest, FailuresLeaveNoOutput) {
    REQUIRE_TOOLS();
    const std::string out = dir_ / "out";
    fs::create_directory(out);
    testutil::write_file(dir_ / "notes.txt", {'h', 'i', '\n'});
    testutil::write_file(dir_ / "junk", Bytes(3000, 0x5a));
    testutil::write_file(dir_ / "plain", {1, 2, 3});
    const std::string sound = dir_ / "sound.wav";
    sox({"-n", "-r", "8000", "-c", "1", "-b", "16", sound, "synth", "0.1", "sine", "300"});
    fs::create_directory(out + "/taken.wav");
    testutil::write_file(out + "/existing.msg", {'o', 'l', 'd'});

    struct Case {
        const char* name;
        std::string cmd, in, out_path, reason;
        bool blames_input;  // else the message names the output
    };
    const Case cases[] = {
        {"missing input (to-msg)", "to-msg", dir_ / "missing.wav", out + "/a.msg", "No such file",
         true},
        {"missing input (to-wav)", "to-wav", dir_ / "missing.msg", out + "/a.wav", "No such file",
         true},
        {"input is a directory", "to-wav", out, out + "/a.wav", "is a directory", true},
        {"text file", "to-msg", dir_ / "notes.txt", out + "/a.msg", "not a sound file", true},
        {"junk without extension", "to-msg", dir_ / "junk", out + "/a.msg", "not a sound file",
         true},
        {"WAV given to to-wav", "to-wav", sound, out + "/a.wav", "not a message file", true},
        {"existing output kept on failure", "to-msg", dir_ / "notes.txt", out + "/existing.msg",
         "not a sound file", true},
        {"output directory missing", "to-msg", sound, out + "/nodir/a.msg", "No such file", false},
        {"output under a plain file", "to-wav", dir_ / "plain", dir_ / "plain/a.wav",
         "Not a directory", false},
        {"output is a directory", "to-wav", dir_ / "plain", out + "/taken.wav", "Is a directory",
         false},
    };
    const std::vector<std::string> before = list_dir(out);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool existed = fs::exists(c.out_path);
        const Bytes old =
            existed && fs::is_regular_file(c.out_path) ? testutil::read_file(c.out_path) : Bytes{};
        const testutil::Ran r = convert({c.cmd, c.in, c.out_path});
        EXPECT_EQ(r.result.kind, answer_convert::RunResult::kExited);
        EXPECT_EQ(r.result.code, 1);
        EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
        const std::string& named = c.blames_input ? c.in : c.out_path;
        EXPECT_EQ(r.output.rfind("answer-convert: " + named + ": ", 0), 0u) << r.output;
        EXPECT_NE(r.output.find(c.reason), std::string::npos) << r.output;
        EXPECT_EQ(list_dir(out), before) << "output directory changed";
        if (existed && fs::is_regular_file(c.out_path)) {
            EXPECT_EQ(testutil::read_file(c.out_path), old);
        } else if (!existed) {
            EXPECT_FALSE(fs::exists(c.out_path));
        }
    }
    EXPECT_EQ(list_dir(dir_.path()),
              (std::vector<std::string>{"junk", "notes.txt", "out", "plain", "sound.wav", "tmp"}));
}

// With a tool missing from PATH the message names the Debian package.
TEST_F(AnswerConvertTest, MissingToolNamesItsPackage) {
    const std::string bin = dir_ / "bin";
    fs::create_directory(bin);
    const std::string sox = answer_convert::find_program("sox");
    if (!sox.empty()) fs::create_symlink(sox, bin + "/sox");
    testutil::write_file(dir_ / "in.wav", {});

    struct Case {
        const char* name;
        std::string cmd, format, path, tool, package;
    };
    std::vector<Case> cases{
        {"nothing installed, to-msg", "to-msg", "rockwell", dir_ / "empty-bin", "sox", "sox"},
        {"nothing installed, to-wav", "to-wav", "rockwell", dir_ / "empty-bin", "rmdtopvf",
         "mgetty-pvftools"},
        {"nothing installed, to-wav ulaw", "to-wav", "ulaw", dir_ / "empty-bin", "sox", "sox"},
    };
    if (!sox.empty()) {
        cases.push_back(
            {"only sox installed", "to-msg", "rockwell", bin, "lintopvf", "mgetty-pvftools"});
    }
    fs::create_directory(dir_ / "empty-bin");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir_ / "out.file";
        const testutil::Ran r =
            convert({c.cmd, "--format", c.format, dir_ / "in.wav", out}, {"PATH=" + c.path});
        EXPECT_EQ(r.result.kind, answer_convert::RunResult::kExited);
        EXPECT_EQ(r.result.code, 1);
        EXPECT_EQ(r.output, "answer-convert: " + c.tool +
                                ": program not found on PATH (install the Debian package " +
                                c.package + ")\n");
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST_F(AnswerConvertTest, HelpVersionAndUsage) {
    testutil::Ran r = convert({"--help"});
    EXPECT_TRUE(r.result.ok());
    EXPECT_NE(r.output.find("to-msg"), std::string::npos);
    EXPECT_NE(r.output.find("to-wav"), std::string::npos);
    r = convert({"--version"});
    EXPECT_TRUE(r.result.ok());
    EXPECT_EQ(r.output, std::string("answer-convert ") + ANSWER_VERSION + "\n");
    for (const std::vector<std::string>& bad : {std::vector<std::string>{},
                                                {"to-msg", "only-one"},
                                                {"to-mp3", "a", "b"},
                                                {"--version", "x"}}) {
        r = convert(bad);
        EXPECT_EQ(r.result.kind, answer_convert::RunResult::kExited);
        EXPECT_EQ(r.result.code, 2);
        EXPECT_NE(r.output.find("usage"), std::string::npos);
    }
}

// SIGTERM while a tool runs: answer-convert kills the tool, removes its temporary
// files and leaves no output. A stand-in "sox" that hangs holds it there.
TEST_F(AnswerConvertTest, TerminatedConversionCleansUp) {
    const std::string sleep = answer_convert::find_program("sleep");
    if (!testutil::have_all({"lintopvf", "pvftormd"}) || access("/bin/sh", X_OK) != 0 ||
        sleep.empty())
        GTEST_SKIP() << "needs /bin/sh, sleep and the pvftools (Debian package mgetty-pvftools)";
    const std::string bin = dir_ / "bin", pid_file = dir_ / "sox.pid";
    fs::create_directory(bin);
    for (const char* t : {"lintopvf", "pvftormd"})
        fs::create_symlink(answer_convert::find_program(t), bin + "/" + t);
    {
        std::ofstream s(bin + "/sox");
        s << "#!/bin/sh\necho $$ > '" << pid_file << "'\nexec " << sleep << " 60\n";
    }
    fs::permissions(bin + "/sox", fs::perms::owner_all);
    testutil::write_file(dir_ / "in.wav", {});
    const std::string out = dir_ / "out.msg";

    std::vector<std::string> env = env_;
    env.erase(std::remove_if(env.begin(), env.end(),
                             [](const std::string& s) { return s.rfind("PATH=", 0) == 0; }),
              env.end());
    env.push_back("PATH=" + bin);
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = ANSWER_CONVERT_EXE, cmd = "to-msg", in = dir_ / "in.wav", out_arg = out;
    for (std::string* a : {&exe, &cmd, &in, &out_arg}) argv.push_back(a->data());
    argv.push_back(nullptr);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(pid_file) || fs::file_size(pid_file) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            FAIL() << "stand-in sox never started";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const pid_t sox_pid = std::stoi(testutil::read_text(pid_file));
    kill(pid, SIGTERM);
    int status = 0;
    pid_t w = 0;
    while ((w = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (w == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        kill(sox_pid, SIGKILL);
        FAIL() << "answer-convert ignored SIGTERM";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
    EXPECT_NE(kill(sox_pid, 0), 0) << "tool outlived answer-convert";
    if (kill(sox_pid, 0) == 0) kill(sox_pid, SIGKILL);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(list_dir(tmp_).empty());
    EXPECT_EQ(list_dir(dir_.path()), (std::vector<std::string>{"bin", "in.wav", "sox.pid", "tmp"}));
}

}  // namespace
