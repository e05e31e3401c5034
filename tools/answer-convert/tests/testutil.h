// Helpers shared by the answer-convert tests: scratch directories, whole-file I/O and
// running the real tools as bounded child processes.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "msgframe.h"
#include "subprocess.h"

namespace testutil {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

class TempDir {
public:
    TempDir() {
        std::string templ = (fs::temp_directory_path() / "answer-convert-test.XXXXXX").string();
        if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
        path_ = templ;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

inline Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Ran {
    answer_convert::RunResult result;
    std::string output;  // stdout and stderr together
};

// Runs `program` (found on PATH unless it contains a '/') with a generous
// deadline, so a hang fails the test instead of blocking it.
inline Ran run(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {}) {
    TempDir log_dir;
    answer_convert::RunOptions opt;
    opt.log_path = log_dir / "log";
    opt.timeout = std::chrono::seconds(120);
    opt.env = env;
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string path = answer_convert::find_program(program);
    Ran r;
    r.result = answer_convert::run_program(path.empty() ? program : path, argv, opt);
    r.output = read_text(opt.log_path);
    return r;
}

inline bool have_all(std::initializer_list<const char*> programs) {
    for (const char* p : programs)
        if (answer_convert::find_program(p).empty()) return false;
    return true;
}

// Whole-buffer forms of the message framing, for tests: the samples of a
// message as the converter reads them (msgframe::SampleReader), and samples
// in line form (framing::double_dle).
struct Samples {
    Bytes bytes;
    std::uint64_t lone_dles = 0;
    bool ended_mid_pair = false;
};

inline Samples from_message(const Bytes& message) {
    Samples s;
    s.bytes.resize(message.size() + 1);
    msgframe::SampleReader r;
    std::size_t n = r.feed(message.data(), message.size(), s.bytes.data());
    n += r.finish(s.bytes.data() + n);
    s.bytes.resize(n);
    s.lone_dles = r.lone_dles();
    s.ended_mid_pair = r.ended_mid_pair();
    return s;
}

inline Bytes to_message(const Bytes& samples) {
    Bytes out(samples.size() * 2);
    out.resize(framing::double_dle(samples.data(), samples.size(), out.data()));
    return out;
}

}  // namespace testutil
