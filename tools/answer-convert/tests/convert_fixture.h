// The fixture of the converter's tests: the real answer-convert run as a
// process in a scratch directory of its own (its TMPDIR, checked empty after
// every run), sox for making test sounds, and a strict WAV reader.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "testutil.h"

extern char** environ;

namespace convert_test {

using testutil::Bytes;
namespace fs = std::filesystem;

struct Wav {
    std::uint16_t format = 0, channels = 0, bits = 0;
    std::uint32_t rate = 0;
    std::vector<std::int16_t> samples;
};

inline std::uint32_t le32(const Bytes& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
           (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
inline std::uint16_t le16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// A strict reader: any inconsistency a player could trip on fails the test.
inline ::testing::AssertionResult parse_wav(const Bytes& b, Wav& w) {
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 ||
        std::memcmp(&b[8], "WAVE", 4) != 0)
        return ::testing::AssertionFailure() << "no RIFF/WAVE header";
    if (le32(b, 4) != b.size() - 8)
        return ::testing::AssertionFailure()
               << "RIFF size " << le32(b, 4) << " for file of " << b.size();
    bool have_fmt = false;
    for (std::size_t at = 12; at + 8 <= b.size();) {
        const std::uint32_t len = le32(b, at + 4);
        if (at + 8 + len > b.size())
            return ::testing::AssertionFailure() << "chunk runs past the end";
        if (std::memcmp(&b[at], "fmt ", 4) == 0 && len >= 16) {
            w.format = le16(b, at + 8);
            w.channels = le16(b, at + 10);
            w.rate = le32(b, at + 12);
            w.bits = le16(b, at + 22);
            if (le32(b, at + 16) != w.rate * w.channels * w.bits / 8)
                return ::testing::AssertionFailure() << "byte rate inconsistent";
            have_fmt = true;
        } else if (std::memcmp(&b[at], "data", 4) == 0) {
            if (!have_fmt) return ::testing::AssertionFailure() << "data before fmt";
            if (at + 8 + len != b.size())
                return ::testing::AssertionFailure() << "bytes after data";
            w.samples.resize(len / 2);
            if (len >= 2) std::memcpy(w.samples.data(), &b[at + 8], len / 2 * 2);
            return ::testing::AssertionSuccess();
        }
        at += 8 + len + (len & 1);
    }
    return ::testing::AssertionFailure() << "no data chunk";
}

inline std::vector<std::string> list_dir(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

inline bool have_tools() {
    return testutil::have_all({"sox", "lintopvf", "pvftormd", "rmdtopvf", "pvftolin"});
}

class AnswerConvertTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(tmp_);
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "TMPDIR=", 7) != 0) env_.push_back(*e);
        env_.push_back("TMPDIR=" + tmp_);
    }

    // Every run must remove its private work directory, success or not.
    testutil::Ran convert(const std::vector<std::string>& args,
                          const std::vector<std::string>& extra_env = {}) {
        std::vector<std::string> env = env_;
        for (const auto& x : extra_env) {
            const std::string name = x.substr(0, x.find('=') + 1);
            env.erase(std::remove_if(env.begin(), env.end(),
                                     [&](const std::string& s) { return s.rfind(name, 0) == 0; }),
                      env.end());
            env.push_back(x);
        }
        testutil::Ran r = testutil::run(ANSWER_CONVERT_EXE, args, env);
        EXPECT_TRUE(list_dir(tmp_).empty()) << "work directory left behind";
        return r;
    }

    void convert(const char* cmd, const std::string& in, const std::string& out) {
        const testutil::Ran r = convert({cmd, in, out});
        ASSERT_TRUE(r.result.ok()) << cmd << " " << in << ": " << r.result.describe() << "\n"
                                   << r.output;
        ASSERT_EQ(r.output, "") << "a clean conversion says nothing";
    }

    void sox(const std::vector<std::string>& args) {
        std::vector<std::string> a{"-R", "-V1"};
        a.insert(a.end(), args.begin(), args.end());
        const testutil::Ran r = testutil::run("sox", a);
        ASSERT_TRUE(r.result.ok()) << r.output;
    }

    Wav wav_of(const std::string& msg_path) {
        const std::string out = msg_path + ".wav";
        Wav w;
        convert("to-wav", msg_path, out);
        if (!HasFatalFailure()) {
            EXPECT_TRUE(parse_wav(testutil::read_file(out), w));
        }
        return w;
    }

    testutil::TempDir dir_;
    std::string tmp_ = dir_ / "tmp";
    std::vector<std::string> env_;
};

#define REQUIRE_TOOLS() \
    if (!have_tools())  \
    GTEST_SKIP() << "needs sox and the pvftools (Debian packages sox and mgetty-pvftools)"

}  // namespace convert_test
