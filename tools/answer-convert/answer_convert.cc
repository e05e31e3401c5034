// answer-convert: converts between ordinary sound files and the answering machine's
// message files (see msgframe.h for the format).
//
//   to-msg IN OUT   sox resamples IN to 7,200 Hz mono 16-bit raw, lintopvf
//                   wraps it as PVF, pvftormd codes it as Rockwell 4-bit ADPCM;
//                   we strip the RMD header and double the DLEs.
//   to-wav IN OUT   we undouble IN behind an RMD header, rmdtopvf decodes it,
//                   pvftolin gives 16-bit samples and we write them as a
//                   7,200 Hz 16-bit mono WAV.
//
// The pvftools' own WAV front ends are not used: wavtopvf appends one spurious
// sample to every file (so each to-msg/to-wav cycle would grow the message by
// a byte) and pvftowav -16 writes a data chunk length that is half the real
// one. Raw 16-bit samples through lintopvf/pvftolin have neither problem.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "msgframe.h"
#include "subprocess.h"
#include "version.h"

namespace fs = std::filesystem;
using answer_convert::RunResult;

namespace {

constexpr std::size_t kChunk = 64 * 1024;
// WAV output: the message's own rate, so no resampling happens on the way out
// and converting the WAV back gives the same message.
constexpr std::uint32_t kWavRate = msgframe::kSampleRate;
constexpr std::uint16_t kWavBits = 16;
constexpr std::size_t kWavHeaderSize = 44;

volatile std::sig_atomic_t g_stop = 0;

extern "C" void on_signal(int sig) { g_stop = sig; }

// A failure to report as "answer-convert: <file>: <reason>".
struct Error : std::runtime_error {
    std::string file;
    int status;
    Error(std::string f, const std::string& reason, int st = 1)
        : std::runtime_error(reason), file(std::move(f)), status(st) {}
};

struct Interrupted {};

void check_stop() {
    if (g_stop) throw Interrupted{};
}

std::string errno_text(int e = errno) { return std::strerror(e); }

struct Tool {
    const char* name;
    const char* package;
};
constexpr Tool kSox{"sox", "sox"};
constexpr Tool kLinToPvf{"lintopvf", "mgetty-pvftools"};
constexpr Tool kPvfToRmd{"pvftormd", "mgetty-pvftools"};
constexpr Tool kRmdToPvf{"rmdtopvf", "mgetty-pvftools"};
constexpr Tool kPvfToLin{"pvftolin", "mgetty-pvftools"};

// Private scratch directory for the tools' intermediate files; removed when
// the conversion ends, however it ends.
class WorkDir {
public:
    WorkDir() {
        const char* t = std::getenv("TMPDIR");
        std::string base = (t && *t) ? t : "/tmp";
        std::string templ = base + "/answer-convert.XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data()))
            throw Error(base, "cannot create a temporary directory: " + errno_text());
        path_ = buf.data();
    }
    ~WorkDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    std::string file(const char* name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }

private:
    int fd_;
};

// Reads up to n bytes; short only at end of file.
std::size_t read_full(int fd, std::uint8_t* buf, std::size_t n, const std::string& name) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, buf + got, n - got);
        if (r == 0) break;
        if (r < 0) {
            if (errno == EINTR) continue;
            throw Error(name, "read error: " + errno_text());
        }
        got += static_cast<std::size_t>(r);
    }
    return got;
}

void write_full(int fd, const std::uint8_t* buf, std::size_t n, const std::string& name) {
    while (n > 0) {
        const ssize_t w = ::write(fd, buf, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            throw Error(name, "cannot write: " + errno_text());
        }
        buf += w;
        n -= static_cast<std::size_t>(w);
    }
}

// `probe_only`: the file is only checked here and read by a tool later, so a
// FIFO must not block the open waiting for a writer.
Fd open_input(const std::string& name, bool probe_only = false) {
    Fd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC | (probe_only ? O_NONBLOCK : 0)));
    if (fd.get() < 0) throw Error(name, "cannot open: " + errno_text());
    struct stat st;
    if (fstat(fd.get(), &st) != 0) throw Error(name, "cannot open: " + errno_text());
    if (S_ISDIR(st.st_mode)) throw Error(name, "is a directory");
    return Fd(fd.release());
}

// The final output file. Written under a temporary name in the same directory
// and renamed into place only when complete and on disk, so a failed or
// interrupted conversion never leaves a partial file under the real name.
class OutputFile {
public:
    explicit OutputFile(std::string final_path) : final_(std::move(final_path)) {
        const fs::path p(final_);
        if (p.filename().empty() || p.filename() == "." || p.filename() == "..")
            throw Error(final_, "is a directory");
        const fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
        std::string templ = (dir / ("." + p.filename().string() + ".XXXXXX")).string();
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        const int fd = mkstemp(buf.data());
        if (fd < 0) throw Error(final_, "cannot create file: " + errno_text());
        fd_.reset(fd);
        temp_ = buf.data();
        dir_ = dir.string();
        // mkstemp makes the file 0600; give it the mode a plain create would.
        const mode_t mask = umask(0);
        umask(mask);
        if (fchmod(fd, 0666 & ~mask) != 0) {
            // Thrown from here the destructor does not run: remove it now.
            const std::string why = errno_text();
            fd_.reset();
            ::unlink(temp_.c_str());
            throw Error(final_, "cannot set the file's mode: " + why);
        }
    }
    ~OutputFile() {
        if (!committed_) {
            fd_.reset();
            ::unlink(temp_.c_str());
        }
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(const std::uint8_t* buf, std::size_t n) { write_full(fd_.get(), buf, n, final_); }

    void commit() {
        if (fsync(fd_.get()) != 0) throw Error(final_, "cannot write: " + errno_text());
        const int fd = fd_.release();
        if (::close(fd) != 0) throw Error(final_, "cannot write: " + errno_text());
        if (::rename(temp_.c_str(), final_.c_str()) != 0)
            throw Error(final_, "cannot write: " + errno_text());
        committed_ = true;
        // Make the rename itself durable.
        Fd d(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (d.get() >= 0) fsync(d.get());
    }

private:
    std::string final_, temp_, dir_;
    Fd fd_;
    bool committed_ = false;
};

std::string require(const Tool& t) {
    const std::string path = answer_convert::find_program(t.name);
    if (path.empty())
        throw Error(t.name, std::string("program not found on PATH (install the Debian package ") +
                                t.package + ")");
    return path;
}

// sox reads names beginning with '-' as options ("-" alone is stdin).
std::string sox_file_arg(const std::string& name) {
    return (!name.empty() && name[0] == '-') ? "./" + name : name;
}

// The tools prefix their complaints ("sox FAIL formats: ...", "rmdtopvf: ...").
std::string tool_message(const std::string& log, const Tool& t) {
    std::string line = answer_convert::last_line(log);
    for (const std::string& prefix : {std::string(t.name) + " FAIL ", std::string(t.name) + ": "})
        if (line.compare(0, prefix.size(), prefix) == 0) line.erase(0, prefix.size());
    return line;
}

// Runs one tool; on failure throws naming `file` (the user's file it was
// working on) and `what` went wrong.
void run(const Tool& t, const std::string& path, const std::vector<std::string>& args,
         const WorkDir& work, const std::string& file, const std::string& what) {
    check_stop();
    answer_convert::RunOptions opt;
    opt.log_path = work.file("tool.log");
    opt.stop = &g_stop;
    std::vector<std::string> argv{t.name};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult r = answer_convert::run_program(path, argv, opt);
    if (r.kind == RunResult::kInterrupted) throw Interrupted{};
    if (r.ok()) return;
    std::string detail = tool_message(opt.log_path, t);
    if (detail.empty()) detail = r.describe();
    throw Error(file, what + " (" + t.name + ": " + detail + ")");
}

void put_le16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::array<std::uint8_t, kWavHeaderSize> wav_header(std::uint32_t data_bytes) {
    std::array<std::uint8_t, kWavHeaderSize> h{};
    std::memcpy(&h[0], "RIFF", 4);
    put_le32(&h[4], 36 + data_bytes);
    std::memcpy(&h[8], "WAVEfmt ", 8);
    put_le32(&h[16], 16);  // fmt chunk size
    put_le16(&h[20], 1);   // PCM
    put_le16(&h[22], 1);   // mono
    put_le32(&h[24], kWavRate);
    put_le32(&h[28], kWavRate * (kWavBits / 8));
    put_le16(&h[32], kWavBits / 8);
    put_le16(&h[34], kWavBits);
    std::memcpy(&h[36], "data", 4);
    put_le32(&h[40], data_bytes);
    return h;
}

// A sound container handed to to-wav by mistake; any byte string is a
// syntactically valid message, so only an unmistakable header is refused.
const char* container_name(const std::uint8_t* p, std::size_t n) {
    struct Magic {
        const char* bytes;
        const char* name;
    };
    static const Magic kMagics[] = {
        {"RIFF", "a WAV (RIFF) file"}, {"RMD1", "an RMD file"},  {"PVF1", "a PVF file"},
        {"PVF2", "a PVF file"},        {"FORM", "an AIFF file"}, {".snd", "an AU file"},
        {"OggS", "an Ogg file"},       {"fLaC", "a FLAC file"},
    };
    if (n < 4) return nullptr;
    for (const auto& m : kMagics)
        if (std::memcmp(p, m.bytes, 4) == 0) return m.name;
    return nullptr;
}

int to_msg(const std::string& in, const std::string& out) {
    const std::string sox = require(kSox);
    const std::string lintopvf = require(kLinToPvf);
    const std::string pvftormd = require(kPvfToRmd);
    open_input(in, true);
    OutputFile output(out);
    WorkDir work;

    run(kSox, sox, {"--info", "-V1", sox_file_arg(in)}, work, in, "not a sound file");
    // -R: sox dithers when it reduces the sample size; a fixed random start keeps the
    // same input giving the same message.
    run(kSox, sox,
        {"-R", "-V1", sox_file_arg(in), "-t", "raw", "-e", "signed-integer", "-b", "16", "-L", "-c",
         "1", "-r", std::to_string(msgframe::kSampleRate), work.file("in.raw")},
        work, in, "sox could not convert it");
    run(kLinToPvf, lintopvf,
        {"-W", "-S", "-I", "-s", std::to_string(msgframe::kSampleRate), work.file("in.raw"),
         work.file("in.pvf")},
        work, in, "cannot prepare the samples");
    run(kPvfToRmd, pvftormd, {"Rockwell", "4", work.file("in.pvf"), work.file("in.rmd")}, work, in,
        "cannot code the samples");
    check_stop();

    const std::string rmd_name = work.file("in.rmd");
    Fd rmd = open_input(rmd_name);
    std::array<std::uint8_t, msgframe::kRmdHeaderSize> header;
    msgframe::RmdInfo info;
    if (read_full(rmd.get(), header.data(), header.size(), rmd_name) != header.size() ||
        !msgframe::parse_rmd_header(header.data(), header.size(), info) ||
        !msgframe::is_message_format(info))
        throw Error(in, "pvftormd wrote an unexpected RMD header (is mgetty-pvftools too old?)");

    std::vector<std::uint8_t> buf(kChunk), doubled(2 * kChunk);
    for (;;) {
        const std::size_t n = read_full(rmd.get(), buf.data(), buf.size(), rmd_name);
        if (n == 0) break;
        output.write(doubled.data(), framing::double_dle(buf.data(), n, doubled.data()));
    }
    check_stop();
    output.commit();
    return 0;
}

int to_wav(const std::string& in, const std::string& out) {
    const std::string rmdtopvf = require(kRmdToPvf);
    const std::string pvftolin = require(kPvfToLin);
    Fd msg = open_input(in);
    OutputFile output(out);
    WorkDir work;

    // Undouble the message behind an RMD header.
    const std::string rmd_name = work.file("in.rmd");
    Fd rmd(::open(rmd_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (rmd.get() < 0) throw Error(rmd_name, "cannot create: " + errno_text());
    const msgframe::RmdHeader header = msgframe::rockwell_adpcm4_header();
    write_full(rmd.get(), header.data(), header.size(), rmd_name);
    std::vector<std::uint8_t> buf(kChunk), samples(kChunk);
    msgframe::SampleReader undoubler;
    bool first = true;
    for (;;) {
        const std::size_t n = read_full(msg.get(), buf.data(), buf.size(), in);
        if (first) {
            if (const char* what = container_name(buf.data(), n))
                throw Error(in, std::string("not a message file: it is ") + what +
                                    " (to-msg converts sound files into messages)");
            first = false;
        }
        if (n == 0) break;
        write_full(rmd.get(), samples.data(), undoubler.feed(buf.data(), n, samples.data()),
                   rmd_name);
    }
    write_full(rmd.get(), samples.data(), undoubler.finish(samples.data()), rmd_name);
    rmd.reset();
    msg.reset();

    run(kRmdToPvf, rmdtopvf, {work.file("in.rmd"), work.file("out.pvf")}, work, in,
        "cannot decode the samples");
    run(kPvfToLin, pvftolin, {"-W", "-S", "-I", work.file("out.pvf"), work.file("out.raw")}, work,
        in, "cannot decode the samples");
    check_stop();

    const std::string raw_name = work.file("out.raw");
    Fd raw = open_input(raw_name);
    struct stat st;
    if (fstat(raw.get(), &st) != 0) throw Error(raw_name, "cannot read: " + errno_text());
    const auto data_bytes = static_cast<std::uint64_t>(st.st_size);
    if (data_bytes > 0xffffffffULL - kWavHeaderSize)
        throw Error(in, "message too long for a WAV file");
    const auto wav = wav_header(static_cast<std::uint32_t>(data_bytes));
    output.write(wav.data(), wav.size());
    std::uint64_t copied = 0;
    for (;;) {
        const std::size_t n = read_full(raw.get(), buf.data(), buf.size(), raw_name);
        if (n == 0) break;
        output.write(buf.data(), n);
        copied += n;
    }
    if (copied != data_bytes) throw Error(raw_name, "changed while being read");
    check_stop();
    output.commit();

    if (undoubler.stray_codes() > 0)
        std::fprintf(
            stderr,
            "answer-convert: %s: warning: skipped %llu modem code(s) (DLE followed by a byte "
            "other than DLE), which hold no sound\n",
            in.c_str(), static_cast<unsigned long long>(undoubler.stray_codes()));
    return 0;
}

void usage(std::FILE* to) {
    std::fprintf(
        to,
        "usage: answer-convert to-msg IN OUT.msg   sound file (anything sox reads) -> message\n"
        "       answer-convert to-wav IN.msg OUT.wav   message -> WAV, 7200 Hz 16-bit mono\n"
        "       answer-convert --help | --version\n"
        "\n"
        "A message file is the modem's voice data as sent over the serial line:\n"
        "Rockwell 4-bit ADPCM (AT#VBS=4), 7200 samples/s, 3600 bytes/s, no header,\n"
        "each data byte 0x10 written as 0x10 0x10. A lone 0x10 at the end is read as\n"
        "the data byte 0x10; 0x10 followed by another byte is a modem code and is\n"
        "skipped. Needs the Debian packages sox (to-msg) and mgetty-pvftools.\n"
        "Output is written to a temporary file and renamed into place when complete.\n"
        "Exit status: 0 done, 1 failed, 2 bad usage.\n");
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        usage(stdout);
        return 0;
    }
    if (args.size() == 1 && args[0] == "--version") {
        std::printf("answer-convert %s\n", ANSWER_VERSION);
        return 0;
    }
    if (args.size() != 3 || (args[0] != "to-msg" && args[0] != "to-wav")) {
        usage(stderr);
        return 2;
    }

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);

    try {
        return args[0] == "to-msg" ? to_msg(args[1], args[2]) : to_wav(args[1], args[2]);
    } catch (const Error& e) {
        std::fprintf(stderr, "answer-convert: %s: %s\n", e.file.c_str(), e.what());
        return e.status;
    } catch (const Interrupted&) {
        std::fprintf(stderr, "answer-convert: interrupted; no output written\n");
        return 128 + static_cast<int>(g_stop);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "answer-convert: %s\n", e.what());
        return 1;
    }
}
