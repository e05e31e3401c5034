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

namespace answer_convert {

std::string find_program(const std::string& name, const char* path) {
    if (name.find('/') != std::string::npos)
        return access(name.c_str(), X_OK) == 0 ? name : std::string();
    if (!path) path = std::getenv("PATH");
    if (!path) path = "/usr/local/bin:/usr/bin:/bin";
    std::string dirs(path);
    std::size_t start = 0;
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

std::string RunResult::describe() const {
    switch (kind) {
        case kExited: return "exit status " + std::to_string(code);
        case kSignaled: return std::string("killed by signal ") + strsignal(code);
        case kTimedOut: return "timed out";
        case kInterrupted: return "interrupted";
        case kSpawnFailed: return std::string("could not start: ") + std::strerror(code);
    }
    return "unknown";
}

namespace {

// Spawn file actions and attributes, destroyed on every way out. Setting them
// up can fail (no memory, a descriptor out of range); the first failure is kept
// in `err` and the child is then not started.
struct SpawnSetup {
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    bool have_fa = false, have_attr = false;
    int err = 0;

    SpawnSetup() {
        have_fa = check(posix_spawn_file_actions_init(&fa));
        have_attr = check(posix_spawnattr_init(&attr));
    }
    ~SpawnSetup() {
        if (have_fa) posix_spawn_file_actions_destroy(&fa);
        if (have_attr) posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    bool check(int result) {
        if (result != 0 && err == 0) err = result;
        return result == 0;
    }
};

std::vector<char*> c_strings(const std::vector<std::string>& v) {
    std::vector<char*> out;
    out.reserve(v.size() + 1);
    for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options) {
    RunResult r;
    SpawnSetup setup;
    if (!options.log_path.empty()) {
        setup.check(posix_spawn_file_actions_addopen(&setup.fa, 0, "/dev/null", O_RDONLY, 0));
        setup.check(posix_spawn_file_actions_addopen(&setup.fa, 1, options.log_path.c_str(),
                                                     O_WRONLY | O_CREAT | O_TRUNC, 0600));
        setup.check(posix_spawn_file_actions_adddup2(&setup.fa, 1, 2));
    }
    // Children start with default signal dispositions, whatever ours are.
    sigset_t all;
    sigfillset(&all);
    setup.check(posix_spawnattr_setsigdefault(&setup.attr, &all));
    sigset_t none;
    sigemptyset(&none);
    setup.check(posix_spawnattr_setsigmask(&setup.attr, &none));
    setup.check(
        posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
    if (setup.err != 0) {
        r.kind = RunResult::kSpawnFailed;
        r.code = setup.err;
        return r;
    }

    std::vector<char*> argv = c_strings(args);
    std::vector<char*> envp = c_strings(options.env);
    pid_t pid = -1;
    const int err = posix_spawn(&pid, program.c_str(), &setup.fa, &setup.attr, argv.data(),
                                options.env.empty() ? environ : envp.data());
    if (err != 0) {
        r.kind = RunResult::kSpawnFailed;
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
                r.kind = RunResult::kExited;
                r.code = WEXITSTATUS(status);
            } else {
                r.kind = RunResult::kSignaled;
                r.code = WTERMSIG(status);
            }
            return r;
        }
        if (w < 0 && errno != EINTR) {
            r.kind = RunResult::kSpawnFailed;
            r.code = errno;
            return r;
        }
        const bool stopped = options.stop && *options.stop;
        if (stopped || std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
            r.kind = stopped ? RunResult::kInterrupted : RunResult::kTimedOut;
            return r;
        }
        std::this_thread::sleep_for(step);
        if (step < std::chrono::milliseconds(2)) step *= 2;
    }
}

std::string last_line(const std::string& path) {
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

}  // namespace answer_convert
