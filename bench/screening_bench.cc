// Times the screening lists' two looks on a real file: the check at the start
// of a run and the look-up at the ring, which the caller waits for.
//   screening_bench LIST NUMBER RUNS
// prints one line per run: "check <seconds> find <seconds> <found|none>".
// The lines the looks print for the owner are dropped.
#include "answering/screening.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: screening_bench LIST NUMBER RUNS\n");
        return 2;
    }
    CallerId caller;
    std::snprintf(caller.number, sizeof caller.number, "%s", argv[2]);
    int runs = std::atoi(argv[3]);
    std::ostringstream dropped;
    std::streambuf* console = std::cout.rdbuf(dropped.rdbuf());
    using Clock = std::chrono::steady_clock;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        check_list(argv[1], "block list");
        auto t1 = Clock::now();
        char entry[kMaxEntryText + 1];
        bool found = find_in_list(argv[1], "block list", caller, entry);
        auto t2 = Clock::now();
        dropped.str("");
        std::fprintf(stdout, "check %.6f find %.6f %s\n",
                     std::chrono::duration<double>(t1 - t0).count(),
                     std::chrono::duration<double>(t2 - t1).count(), found ? "found" : "none");
    }
    std::cout.rdbuf(console);
    return 0;
}
