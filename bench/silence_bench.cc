// The recording's CPU with the level meter and without it, side by side: the
// receive loop of a recording (receive_voice, messages.h) on a pseudo-terminal
// that a thread floods with voice data as fast as the pty takes it (unsigned
// 8-bit PCM, noise at -30 dBm0, so that the meter never finds silence), then
// DLE 5. Each recording times the receiving thread's own CPU (the writer's
// is not counted). A pair of runs is kReps recordings of each kind,
// alternating (the one that goes first changing), their times summed: a
// shared machine's noise then falls on both alike.
//   silence_bench DIR BYTES RUNS
// prints one line per pair of runs: "plain <seconds> metered <seconds>", each
// the sum of kReps recordings of BYTES / kReps bytes.
// Run it with standard input from /dev/null: the loop looks for console keys.
#include "messages/messages.h"
#include "modem/framing.h"
#include "modem/silence_meter.h"
#include "serial/serial.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

double thread_cpu() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

std::vector<uint8_t> voice(size_t bytes) {
    std::mt19937 rng(20261226);
    // -30 dBm0 in 16-bit units: 0 dBm0 is a sine 3.14 dB below full scale.
    double rms = 32767.0 / std::sqrt(2.0) / std::pow(10.0, 3.14 / 20) * std::pow(10.0, -1.5);
    std::normal_distribution<double> gauss(0, rms);
    std::vector<uint8_t> raw(bytes);
    for (uint8_t& b : raw) {
        long s = std::lround(gauss(rng) / 256.0) + 128;
        b = uint8_t(s < 0 ? 0 : s > 255 ? 255 : s);
    }
    std::vector<uint8_t> wire(2 * bytes + 2);
    wire.resize(framing::double_dle(raw.data(), bytes, wire.data()));
    wire.push_back(framing::DLE);
    wire.push_back('5');
    return wire;
}

}  // namespace

constexpr int kReps = 8;

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: silence_bench DIR BYTES RUNS\n");
        return 2;
    }
    std::string file = std::string(argv[1]) + "/test.msg";
    std::vector<uint8_t> data = voice(size_t(std::atol(argv[2]) / kReps));
    int runs = std::atoi(argv[3]);
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return 1;
    setenv("COM3", ptsname(master), 1);
    int16_t commid = int16_t(initport(3, kBaudRate115200));
    if (commid == 0) return 1;
    const VoiceFormat& u8 = *find_voice_format("u8");
    // The recording's console lines are not the bench's.
    std::ostringstream dropped;
    std::cout.rdbuf(dropped.rdbuf());
    for (int i = 0; i < runs; ++i) {
        double cpu[2] = {0, 0};
        for (int k = 0; k < 2 * kReps; ++k) {
            int metered = (i + k) % 2;
            std::thread writer([&] {
                for (size_t at = 0; at < data.size();) {
                    ssize_t n = write(master, data.data() + at, data.size() - at);
                    if (n > 0) at += size_t(n);
                }
            });
            SilenceMeter meter(u8);
            RecordEnd end;
            double t0 = thread_cpu();
            int key = receive_voice(commid, file.c_str(), 0, &end, nullptr, nullptr, nullptr,
                                    metered ? &meter : nullptr);
            cpu[metered] += thread_cpu() - t0;
            writer.join();
            if (key != '5') {
                std::fprintf(stderr, "silence_bench: the recording ended with %d, not the key\n",
                             key);
                return 1;
            }
        }
        std::printf("plain %.6f metered %.6f\n", cpu[0], cpu[1]);
        std::fflush(stdout);
    }
    unlink(file.c_str());
    close_port(commid);
    return 0;
}
