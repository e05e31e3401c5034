#include "convert_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "msgframe.h"
#include "subprocess.h"

namespace fs = std::filesystem;

namespace answer_convert {

volatile std::sig_atomic_t g_stop = 0;

namespace {
constexpr std::size_t kChunk = 64 * 1024;

// The tools prefix their complaints ("sox FAIL formats: ...", "rmdtopvf: ...").
std::string tool_message(const std::string& log, const Tool& t) {
    std::string line = last_line(log);
    for (const std::string& prefix : {std::string(t.name) + " FAIL ", std::string(t.name) + ": "})
        if (line.compare(0, prefix.size(), prefix) == 0) line.erase(0, prefix.size());
    return line;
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
}  // namespace

std::string errno_text(int e) { return std::strerror(e); }
std::string errno_text() { return errno_text(errno); }

void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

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

Fd open_input(const std::string& name, bool probe_only) {
    Fd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC | (probe_only ? O_NONBLOCK : 0)));
    if (fd.get() < 0) throw Error(name, "cannot open: " + errno_text());
    struct stat st;
    if (fstat(fd.get(), &st) != 0) throw Error(name, "cannot open: " + errno_text());
    if (S_ISDIR(st.st_mode)) throw Error(name, "is a directory");
    return Fd(fd.release());
}

WorkDir::WorkDir() {
    const char* t = std::getenv("TMPDIR");
    std::string base = (t && *t) ? t : "/tmp";
    std::string templ = base + "/answer-convert.XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw Error(base, "cannot create a temporary directory: " + errno_text());
    path_ = buf.data();
}

WorkDir::~WorkDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

OutputFile::OutputFile(std::string final_path) : final_(std::move(final_path)) {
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

OutputFile::~OutputFile() {
    if (!committed_) {
        fd_.reset();
        ::unlink(temp_.c_str());
    }
}

void OutputFile::write(const std::uint8_t* buf, std::size_t n) {
    write_full(fd_.get(), buf, n, final_);
}

void OutputFile::write_file(const std::string& path) {
    Fd in = open_input(path);
    std::vector<std::uint8_t> buf(kChunk);
    for (;;) {
        const std::size_t n = read_full(in.get(), buf.data(), buf.size(), path);
        if (n == 0) break;
        write(buf.data(), n);
    }
}

void OutputFile::commit() {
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

std::string require(const Tool& t) {
    const std::string path = find_program(t.name);
    if (path.empty())
        throw Error(t.name, std::string("program not found on PATH (install the Debian package ") +
                                t.package + ")");
    return path;
}

std::string sox_file_arg(const std::string& name) {
    return (!name.empty() && name[0] == '-') ? "./" + name : name;
}

void run(const Tool& t, const std::string& path, const std::vector<std::string>& args,
         const WorkDir& work, const std::string& file, const std::string& what) {
    check_stop();
    RunOptions opt;
    opt.log_path = work.file("tool.log");
    opt.stop = &g_stop;
    std::vector<std::string> argv{t.name};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult r = run_program(path, argv, opt);
    if (r.kind == RunResult::kInterrupted) throw Interrupted{};
    if (r.ok()) return;
    std::string detail = tool_message(opt.log_path, t);
    if (detail.empty()) detail = r.describe();
    throw Error(file, what + " (" + t.name + ": " + detail + ")");
}

std::uint64_t undouble_message(const std::string& in, Fd& msg, const std::string& raw,
                               const std::uint8_t* header, std::size_t header_size) {
    Fd out(::open(raw.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (out.get() < 0) throw Error(raw, "cannot create: " + errno_text());
    write_full(out.get(), header, header_size, raw);
    std::vector<std::uint8_t> buf(kChunk), samples(kChunk + 1);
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
        write_full(out.get(), samples.data(), undoubler.feed(buf.data(), n, samples.data()), raw);
    }
    write_full(out.get(), samples.data(), undoubler.finish(samples.data()), raw);
    msg.reset();
    return undoubler.lone_dles();
}

void double_into(Fd& in, const std::string& raw, OutputFile& output) {
    std::vector<std::uint8_t> buf(kChunk), doubled(2 * kChunk);
    for (;;) {
        const std::size_t n = read_full(in.get(), buf.data(), buf.size(), raw);
        if (n == 0) break;
        output.write(doubled.data(), framing::double_dle(buf.data(), n, doubled.data()));
    }
}

void warn_lone_dles(const std::string& in, std::uint64_t lone) {
    if (lone > 0)
        std::fprintf(stderr,
                     "answer-convert: %s: warning: %llu DLE(s) without a second DLE, read as the "
                     "sample byte 0x10, as answer plays them: not a message our recorder wrote\n",
                     in.c_str(), static_cast<unsigned long long>(lone));
}

}  // namespace answer_convert
