// answer's command line.
//
// With no argument the program runs one call exactly as it always has. The
// options change only what they name; --help and --version print and end the
// program before anything else is touched (no console settings, no port).
// Anything the program does not understand is a usage error: one line on
// standard error, exit status 2, the port untouched.
#pragma once

#include <iosfwd>

constexpr int kExitUsage = 2;

struct Options {
    int rings = 1;  // answer on this ring report (kMinRings..kMaxRings)
};

constexpr int kMinRings = 1;
constexpr int kMaxRings = 20;

enum class Parsed {
    run,    // go on with *options filled in
    done,   // --help or --version was printed to out: exit 0
    usage,  // one line was printed to err: exit kExitUsage
};

// Reads argv[1..argc-1] into *options. Never touches anything but the two
// streams; prints nothing when the result is Parsed::run.
Parsed parse_options(int argc, const char* const* argv, Options* options, std::ostream& out,
                     std::ostream& err);
