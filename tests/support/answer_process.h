// The answering machine as a process, for the tests that run it whole: the
// program named by ANSWER_PATH, with COM3 set as the test says, standard
// input a pipe the test types keys into, standard output and standard error
// collected apart, and a time bound on the run.
#pragma once

#include "tests/support/pty_peer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef ANSWER_PATH
#error "ANSWER_PATH must name the answer program"
#endif

extern char** environ;

namespace testsupport {

using Lines = std::vector<std::string>;

constexpr auto kTimeBound =
    std::chrono::seconds(60);  // a hung program fails the test rather than block it

// One run of the program. Standard input is a pipe the test types keys into;
// standard output and standard error are collected separately.
class Answer {
public:
    // com3: the COM3 value (nullopt: unset); args: the command line after the name.
    Answer(const std::string& cwd, const std::optional<std::string>& com3,
           const std::vector<std::string>& args = {}) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "COM3=", 5) != 0) env.emplace_back(*e);
        if (com3) env.push_back("COM3=" + *com3);
        std::vector<char*> envp;
        for (std::string& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<const char*> argv{ANSWER_PATH};
        for (const std::string& a : args) argv.push_back(a.c_str());
        argv.push_back(nullptr);

        int in[2], out[2], err[2];
        if (pipe2(in, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls between fork and exec.
            if (chdir(cwd.c_str()) < 0) _exit(126);
            // Default dispositions and no mask: whatever the runner ignores
            // or blocks must not reach the program and hide how it copes.
            struct sigaction dfl;
            std::memset(&dfl, 0, sizeof dfl);
            dfl.sa_handler = SIG_DFL;
            for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            execve(ANSWER_PATH, const_cast<char* const*>(argv.data()), envp.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        close(err[1]);
        keys_ = in[1];
        out_reader_ = std::thread([this, fd = out[0]] { collect(fd, &out_); });
        err_reader_ = std::thread([this, fd = err[0]] { collect(fd, &err_); });
    }

    ~Answer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close_keys();
        if (out_reader_.joinable()) out_reader_.join();
        if (err_reader_.joinable()) err_reader_.join();
    }

    void press(const std::string& keys) {
        ASSERT_EQ(write(keys_, keys.data(), keys.size()), ssize_t(keys.size()));
    }
    void close_keys() {
        if (keys_ >= 0) close(keys_);
        keys_ = -1;
    }

    bool wait_for_output(const std::string& text,
                         std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return out_.find(text) != std::string::npos; });
    }

    // The exit status; a run past the time bound is killed and fails.
    int wait() {
        auto deadline = std::chrono::steady_clock::now() + kTimeBound;
        int status = 0;
        for (;;) {
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) break;
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                pid_ = -1;
                ADD_FAILURE() << "answer did not finish within the time bound; output so far:\n"
                              << out();
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
        close_keys();
        out_reader_.join();
        err_reader_.join();
        if (WIFSIGNALED(status)) return -WTERMSIG(status);
        return WEXITSTATUS(status);
    }

    std::string out() {
        std::lock_guard<std::mutex> lock(mu_);
        return out_;
    }
    std::string err() {
        std::lock_guard<std::mutex> lock(mu_);
        return err_;
    }
    Lines lines() { return testsupport::split_lines(out()); }

private:
    void collect(int fd, std::string* into) {
        char buf[4096];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::lock_guard<std::mutex> lock(mu_);
            into->append(buf, size_t(n));
            cv_.notify_all();
        }
        close(fd);
    }

    pid_t pid_ = -1;
    int keys_ = -1;
    std::mutex mu_;
    std::condition_variable cv_;
    std::string out_, err_;
    std::thread out_reader_, err_reader_;
};

}  // namespace testsupport
