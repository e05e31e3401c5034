// The simulator's logs in the --log directory: commands.log (each command line as received) and
// events.log ("<real seconds> <event> [details]"), both flushed per line because tests and the
// benchmark read them while the modem runs. Without --log nothing is written.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "clock.h"

namespace modemsim {

class EventLog {
public:
    explicit EventLog(const Clock& clock) : clock_(clock) {}
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // Creates `dir` if it is missing and opens both logs in it. On failure prints a message on
    // stderr and returns false; the logs then stay off.
    bool open(const std::string& dir);
    bool enabled() const { return !dir_.empty(); }
    // The --log directory, empty without one.
    const std::string& dir() const { return dir_; }

    void event(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void command(std::string_view line);

private:
    const Clock& clock_;
    std::string dir_;
    FILE* commands_ = nullptr;
    FILE* events_ = nullptr;
};

}  // namespace modemsim
