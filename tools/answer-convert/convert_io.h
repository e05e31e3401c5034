// The converter's plumbing, shared by every format's conversion: its error,
// the stop flag its signal handler sets, whole-file reads and writes, the
// scratch directory, the output that appears only when complete, and the
// external tools run as children.
//
// Failure contract: everything here throws Error (naming the user's file and
// the reason, for "answer-convert: <file>: <reason>") or Interrupted (a
// signal came); nothing partial is ever left under the output's name, and the
// scratch directory goes however the conversion ends.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace answer_convert {

// Set by the signal handler, polled between steps and while a tool runs.
extern volatile std::sig_atomic_t g_stop;

struct Error : std::runtime_error {
    std::string file;
    int status;
    Error(std::string f, const std::string& reason, int st = 1)
        : std::runtime_error(reason), file(std::move(f)), status(st) {}
};

struct Interrupted {};

inline void check_stop() {
    if (g_stop) throw Interrupted{};
}

std::string errno_text(int e);
std::string errno_text();

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1);
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }

private:
    int fd_;
};

// Reads up to n bytes; short only at end of file.
std::size_t read_full(int fd, std::uint8_t* buf, std::size_t n, const std::string& name);
void write_full(int fd, const std::uint8_t* buf, std::size_t n, const std::string& name);

// `probe_only`: the file is only checked here and read by a tool later, so a
// FIFO must not block the open waiting for a writer.
Fd open_input(const std::string& name, bool probe_only = false);

// Private scratch directory for the tools' intermediate files; removed when
// the conversion ends, however it ends.
class WorkDir {
public:
    WorkDir();
    ~WorkDir();
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    std::string file(const char* name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The final output file. Written under a temporary name in the same directory
// and renamed into place only when complete and on disk, so a failed or
// interrupted conversion never leaves a partial file under the real name.
class OutputFile {
public:
    explicit OutputFile(std::string final_path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(const std::uint8_t* buf, std::size_t n);
    // Copies the whole of a file the tools made (a WAV) into the output.
    void write_file(const std::string& path);
    void commit();

private:
    std::string final_, temp_, dir_;
    Fd fd_;
    bool committed_ = false;
};

struct Tool {
    const char* name;
    const char* package;
};
inline constexpr Tool kSox{"sox", "sox"};

// The tool's path on PATH; throws naming its Debian package when it is not there.
std::string require(const Tool& t);

// sox reads names beginning with '-' as options ("-" alone is stdin).
std::string sox_file_arg(const std::string& name);

// Runs one tool; on failure throws naming `file` (the user's file it was
// working on) and `what` went wrong, with the tool's own last line.
void run(const Tool& t, const std::string& path, const std::vector<std::string>& args,
         const WorkDir& work, const std::string& file, const std::string& what);

// The message `in` (open as `msg`, read to its end) undoubled into a new file
// `raw` of plain sample bytes behind `header` (a tool's file header, or
// nothing), with the reading of odd files of msgframe.h. Refuses a sound
// container handed over by mistake. Returns the DLEs found without their
// second DLE inside the file.
std::uint64_t undouble_message(const std::string& in, Fd& msg, const std::string& raw,
                               const std::uint8_t* header = nullptr, std::size_t header_size = 0);

// Plain sample bytes the tools made (`raw`, open as `in`, read from where it
// stands to its end), DLE-doubled into the output message.
void double_into(Fd& in, const std::string& raw, OutputFile& output);

// The warning for DLEs without their second DLE inside a message, when there
// were any.
void warn_lone_dles(const std::string& in, std::uint64_t lone);

}  // namespace answer_convert
