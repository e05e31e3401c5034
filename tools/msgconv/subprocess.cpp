/*
 * Finds an executable, runs it as a child process with a time limit and tells how it ended.
 * runProgram spawns the child, then polls until it ends, the deadline passes or the caller's stop
 * flag is set; in the last two cases it kills and reaps the child. The outcome is a kind and a
 * code, which describe turns into text. runProgram does no PATH search, so findProgram can supply
 * the full path, and lastLine can pull the final message out of the log.
 */
#include "subprocess.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace msgconv {

std::string findProgram(const std::string& name, const char* path) {
    if (name.find('/') != std::string::npos)
        return access(name.c_str(), X_OK) == 0 ? name : std::string();
    if (!path) path = std::getenv("PATH");
    if (!path) path = "/usr/local/bin:/usr/bin:/bin";
    std::string dirs(path);
    std::size_t start = 0;
    // The <= lets an empty last entry count: for "/a:" start reaches 3, the string's size, and
    // that entry becomes the current directory.
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (dir.empty()) dir = ".";  // an empty PATH entry means the current directory
        const std::string candidate = dir + "/" + name;
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
}

// The meaning of code follows kind: an exit status, a signal number or an errno value.
std::string RunResult::describe() const {
    switch (kind) {
        case Exited: return "exit status " + std::to_string(code);
        case Signaled: return std::string("killed by signal ") + strsignal(code);
        case TimedOut: return "timed out";
        case Interrupted: return "interrupted";
        case SpawnFailed: return std::string("could not start: ") + std::strerror(code);
    }
    return "unknown";
}

namespace {

struct FileActions {
    posix_spawn_file_actions_t fa;
    FileActions() { posix_spawn_file_actions_init(&fa); }
    ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

// The pointers borrow from v, so v must outlive the result and stay unchanged. The closing null
// marks the end for posix_spawn.
std::vector<char*> cStrings(const std::vector<std::string>& v) {
    std::vector<char*> out;
    out.reserve(v.size() + 1);
    for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options) {
    RunResult r;
    FileActions actions;
    if (!options.logPath.empty()) {
        posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions.fa, 1, options.logPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Must follow the open of descriptor 1: the actions run in order, and stderr is to share
        // the log.
        posix_spawn_file_actions_adddup2(&actions.fa, 1, 2);
    }
    // Children start with default signal dispositions, whatever ours are.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    // args is passed as it stands, so its first element becomes the child's argv[0]; program is
    // not added.
    std::vector<char*> argv = cStrings(args);
    // An empty env makes the child inherit this process's environment rather than get none.
    std::vector<char*> envp = cStrings(options.env);
    pid_t pid = -1;
    const int err = posix_spawn(&pid, program.c_str(), &actions.fa, &attr, argv.data(),
                                options.env.empty() ? environ : envp.data());
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
        r.kind = RunResult::SpawnFailed;
        r.code = err;
        return r;
    }

    // Poll rather than block in waitpid so that a deadline and a stop request
    // are both honoured without signal tricks; the tools run for tens of
    // milliseconds to seconds, so a 2 ms step costs nothing.
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    auto step = std::chrono::microseconds(200);
    for (;;) {
        int status = 0;
        const pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            if (WIFEXITED(status)) {
                r.kind = RunResult::Exited;
                r.code = WEXITSTATUS(status);
            } else {
                r.kind = RunResult::Signaled;
                r.code = WTERMSIG(status);
            }
            return r;
        }
        if (w < 0 && errno != EINTR) {
            r.kind = RunResult::SpawnFailed;
            r.code = errno;
            return r;
        }
        const bool stopped = options.stop && *options.stop;
        // Tested after waitpid, so a child already found to have ended is reported that way even
        // past the deadline. If both conditions hold, the stop request wins.
        if (stopped || std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
            r.kind = stopped ? RunResult::Interrupted : RunResult::TimedOut;
            return r;
        }
        std::this_thread::sleep_for(step);
        // Grows from 200 through 400, 800 and 1600 to 3200 microseconds and stays there, so short
        // runs are noticed early.
        if (step < std::chrono::milliseconds(2)) step *= 2;
    }
}

// Skips blank lines and trims the rest at both ends; a file that cannot be opened gives an empty
// string.
std::string lastLine(const std::string& path) {
    std::ifstream in(path);
    std::string line, last;
    while (std::getline(in, line)) {
        const auto b = line.find_first_not_of(" \t\r");
        if (b == std::string::npos) continue;
        const auto e = line.find_last_not_of(" \t\r");
        last = line.substr(b, e - b + 1);
    }
    return last;
}

}  // namespace msgconv
