#include "event_log.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>

namespace modemsim {

EventLog::~EventLog() {
    if (commands_) std::fclose(commands_);
    if (events_) std::fclose(events_);
}

bool EventLog::open(const std::string& dir) {
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        std::perror(("modemsim: " + dir).c_str());
        return false;
    }
    commands_ = std::fopen((dir + "/commands.log").c_str(), "w");
    events_ = std::fopen((dir + "/events.log").c_str(), "w");
    if (!commands_ || !events_) {
        std::perror(("modemsim: logs in " + dir).c_str());
        return false;
    }
    dir_ = dir;
    return true;
}

void EventLog::event(const char* fmt, ...) {
    if (!events_) return;
    std::fprintf(events_, "%.6f ", clock_.real());
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(events_, fmt, ap);
    va_end(ap);
    std::fputc('\n', events_);
    std::fflush(events_);
}

void EventLog::command(std::string_view line) {
    if (!commands_) return;
    std::fwrite(line.data(), 1, line.size(), commands_);
    std::fputc('\n', commands_);
    std::fflush(commands_);
}

}  // namespace modemsim
