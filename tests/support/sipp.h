// SIPp (Debian package sip-tester) as the far end of a SIP test: a caller,
// or a registrar. The test writes the scenario; SIPp runs it once in a
// process of its own, its screen and logs in the test's directory, and is
// killed when the test is done with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// Whether a program is on PATH (an optional tool of the tests).
bool have_program(const char* name);

// A UDP port that was free on ip a moment ago (bound and let go).
uint16_t free_udp_port(const char* ip = "127.0.0.1");

// Where sip-tester keeps its RFC 2833 captures of keys ("dtmf_2833_5.pcap").
std::string sipp_capture(const std::string& name);

class Sipp {
public:
    // dir: a directory of the test's own, for the scenario and the logs.
    Sipp(std::string dir, const std::string& scenario);
    ~Sipp();
    Sipp(const Sipp&) = delete;
    Sipp& operator=(const Sipp&) = delete;

    // Starts "sipp -sf SCENARIO -m 1 ARGS...", on 127.0.0.1.
    void start(const std::vector<std::string>& args);
    // Its exit status, or -1 when it was still running at the bound (it is
    // killed then).
    int wait(std::chrono::milliseconds bound = std::chrono::seconds(30));
    // What it wrote, and its error log: for a failure message.
    std::string report() const;

private:
    std::string dir_, scenario_path_, out_path_;
    pid_t pid_ = -1;
    int status_ = -1;
};

}  // namespace testsupport
