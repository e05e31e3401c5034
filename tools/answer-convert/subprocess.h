// Running the external voice tools (sox, pvftools) as child processes.
// Programs are started with posix_spawn and an argument vector - never through
// a shell, so file names with spaces or quotes need no escaping.
#pragma once

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

namespace answer_convert {

// Full path of `name` found on $PATH (or in `path` if given), or "" if absent.
std::string find_program(const std::string& name, const char* path = nullptr);

struct RunResult {
    enum Kind { kExited, kSignaled, kTimedOut, kInterrupted, kSpawnFailed };
    Kind kind = kSpawnFailed;
    int code = 0;  // exit status, signal number, or errno for kSpawnFailed

    bool ok() const { return kind == kExited && code == 0; }
    std::string describe() const;
};

struct RunOptions {
    // stdout and stderr of the child go to this file (truncated); stdin is
    // /dev/null. Empty: inherit ours.
    std::string log_path;
    // The child is killed (SIGKILL) when it runs longer than this.
    std::chrono::milliseconds timeout{std::chrono::minutes(10)};
    // Polled while waiting; when it becomes non-zero the child is killed and
    // the result is kInterrupted. May be null.
    const volatile std::sig_atomic_t* stop = nullptr;
    // Environment of the child ("NAME=value"); empty: inherit ours.
    std::vector<std::string> env;
};

// Runs `program` (a path) with argv[0..] = args, waits for it within the
// options' bounds and reaps it in every case.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options);

// Last non-empty line of a text file (a tool's log), trimmed; "" if none.
std::string last_line(const std::string& path);

}  // namespace answer_convert
