#include "tests/support/sipp.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {

bool have_program(const char* name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    return false;
}

uint16_t free_udp_port(const char* ip) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

std::string sipp_capture(const std::string& name) { return "/usr/share/sip-tester/" + name; }

Sipp::Sipp(std::string dir, const std::string& scenario)
    : dir_(std::move(dir)), scenario_path_(dir_ + "/scenario.xml"), out_path_(dir_ + "/sipp.out") {
    std::ofstream(scenario_path_) << scenario;
}

Sipp::~Sipp() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void Sipp::start(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"sipp",     "-sf", scenario_path_, "-m",         "1",
                                    "-nostdin", "-i",  "127.0.0.1",    "-trace_err", "-trace_msg"};
    all.insert(all.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
        int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(out, 2);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        if (chdir(dir_.c_str()) != 0) _exit(126);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp("sipp", argv.data());
        _exit(127);
    }
}

int Sipp::wait(std::chrono::milliseconds bound) {
    auto until = std::chrono::steady_clock::now() + bound;
    while (pid_ > 0) {
        int st;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        if (std::chrono::steady_clock::now() > until) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            status_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
}

std::string Sipp::report() const {
    std::string text;
    auto slurp = [&](const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        std::string all = s.str();
        if (all.size() > 3000) all = "..." + all.substr(all.size() - 3000);
        text += "--- " + path + "\n" + all + "\n";
    };
    slurp(out_path_);
    if (DIR* d = opendir(dir_.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.find("_errors.log") != std::string::npos) slurp(dir_ + "/" + name);
        }
        closedir(d);
    }
    return text;
}

}  // namespace testsupport
