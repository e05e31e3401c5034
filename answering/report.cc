#include "answering/report.h"

#include "modem/events.h"
#include "modem/framing.h"
#include "modem/voice_format.h"
#include "platform/file.h"
#include "platform/printable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string_view>

namespace {

// The keys of the record that are read back as well as written.
constexpr char kFormatKey[] = "format";
constexpr char kCallerNumberKey[] = "caller_number";
constexpr char kAnsweredKey[] = "answered";

// "2026-12-25T08:04:48+01:00", local time; empty for 0.
std::string iso_time(std::time_t t) {
    if (t == 0) return "";
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return "";
    char text[40];
    size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    long offset = tm.tm_gmtoff / 60;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    std::snprintf(text + n, sizeof text - n, "%c%02ld:%02ld", sign, offset / 60, offset % 60);
    return text;
}

// The time iso_time wrote, or 0 for anything else.
std::time_t parse_iso_time(const std::string& text) {
    std::tm tm{};
    int offset_hours = 0, offset_minutes = 0, used = 0;
    char sign = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%2d:%2d%n", &tm.tm_year, &tm.tm_mon,
                    &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &sign, &offset_hours,
                    &offset_minutes, &used) != 9 ||
        size_t(used) != text.size() || (sign != '+' && sign != '-') || tm.tm_mon < 1 ||
        tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 60)
        return 0;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    long offset = (offset_hours * 60L + offset_minutes) * 60L;
    return timegm(&tm) - (sign == '+' ? offset : -offset);
}

const char* kept_text(const RunReport& r) {
    if (!r.recording) return "none";
    switch (r.kept) {
        case MessageKept::whole: return "whole";
        case MessageKept::cut: return "incomplete";
        case MessageKept::nothing: break;
    }
    return "none";
}

std::string reason_text(const RunReport& r) {
    if (!r.recording) return "";
    if (!r.recorded) return "stopped";
    switch (r.end) {
        case RecordEnd::event: return event_reason(r.stop_code, r.commands);
        case RecordEnd::length_limit: return "length limit";
        case RecordEnd::not_started: return "not started";
        case RecordEnd::remote_code: return "remote code";
        case RecordEnd::hung_up: return kCallerHungUp;
        case RecordEnd::key: break;
    }
    return "console key";
}

// The recording's size as stored and its voice data bytes (the lone-DLE
// rule of framing.h); 0 and 0 when it cannot be read.
void measure(const char* path, long* stored, long* data) {
    *stored = *data = 0;
    platform::InFile in;
    if (!in.open(path)) return;
    framing::MessageReader reader;
    uint8_t out[2];
    for (int b; (b = in.get()) >= 0;) {
        ++*stored;
        *data += long(reader.put(uint8_t(b), out));
    }
    *data += long(reader.finish(out));
}

bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

}  // namespace

std::string report_text(const RunReport& r, long message_bytes, long data_bytes,
                        std::time_t ended) {
    const VoiceFormat* format = find_voice_format(r.format);
    double seconds = format ? double(data_bytes) / format->bytes_per_second : 0.0;
    char seconds_text[32];
    std::snprintf(seconds_text, sizeof seconds_text, "%.1f", seconds);
    bool event = r.recorded && r.end == RecordEnd::event;
    char key = event ? caller_key(r.stop_code) : '\0';
    std::string text;
    auto line = [&text](const char* name, const std::string& value) {
        text += name;
        text += '=';
        text += printable(value);
        text += '\n';
    };
    line("status", r.complete ? std::to_string(r.status) : "");
    bool modem = std::strcmp(r.line, "modem") == 0;
    line("modem", !modem ? "" : r.commands == CommandSet::v253 ? "v253" : "rockwell");
    line(kFormatKey, r.format);
    line("rings", std::to_string(r.rings));
    line(kCallerNumberKey, r.caller_number);
    line("caller_name", r.caller_name);
    line("stop_code", event ? std::to_string(r.stop_code) : "");
    line("key", key ? std::string(1, key) : "");
    line("reason", reason_text(r));
    line("message_bytes", std::to_string(message_bytes));
    line("message_seconds", seconds_text);
    line("message_kept", kept_text(r));
    line("started", iso_time(r.started));
    line(kAnsweredKey, iso_time(r.answered));
    line("ended", r.complete ? iso_time(ended) : "");
    line("blocked", r.blocked);
    line("allowed", r.allowed);
    line("remote", r.remote);
    line("remote_wrong_codes", std::to_string(r.remote_wrong));
    line("remote_heard", std::to_string(r.remote_heard));
    line("remote_deleted", std::to_string(r.remote_deleted));
    line("line", r.line);
    line("remote_full_wrong_codes", std::to_string(r.remote_full_wrong));
    line("challenge", r.challenge);
    line("remote_greeting", r.remote_greeting);
    line("complete", r.complete ? "yes" : "no");
    return text;
}

bool write_report(const char* path, const RunReport& report, const char* recording) {
    long stored = 0, data = 0;
    if (report.recording && report.kept != MessageKept::nothing) measure(recording, &stored, &data);
    std::string text = report_text(report, stored, data, std::time(nullptr));
    // A name no one can guess beside the record, so that the rename stays
    // within one filesystem and nothing planted there is written through.
    std::string temporary = std::string(path) + ".XXXXXX";
    const char* failed = nullptr;
    int why = 0;
    auto fail = [&](const char* step) {  // the first failure is the one told
        if (failed) return;
        failed = step;
        why = errno ? errno : EIO;
    };
    errno = 0;
    int fd = mkstemp(&temporary[0]);
    if (fd < 0) {
        fail("create");
    } else {
        if (!write_all(fd, text)) fail("write");
        if (!failed && fsync(fd) != 0) fail("sync");
        if (::close(fd) != 0) fail("close");
        if (!failed && std::rename(temporary.c_str(), path) != 0) fail("rename");
        if (failed) ::unlink(temporary.c_str());
    }
    if (!failed) return true;
    if (report.complete)
        std::cout << "Cannot write the report " << path << " (" << failed
                  << "): " << std::strerror(why) << std::endl;
    return false;
}

bool read_recorded_call(const std::string& path, RecordedCall* call) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    char text[kMaxRecordRead];
    ssize_t n = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = ::read(fd, text, sizeof text);
    ::close(fd);
    if (n < 0) return false;
    RecordedCall found;
    std::string_view rest(text, size_t(n));
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == kCallerNumberKey) found.caller_number = std::string(value);
        if (key == kAnsweredKey) found.answered = parse_iso_time(std::string(value));
        if (key == kFormatKey) found.format = find_voice_format(value);
    }
    *call = found;
    return true;
}
