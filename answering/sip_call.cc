#include "answering/sip_call.h"

#include "answering/screening.h"

#include "messages/greeting_file.h"
#include "sip/sip_line.h"

#include <cstring>
#include <ctime>
#include <iostream>
#include <string>

namespace {

void keep_record(const Options& options, const RunReport& report) {
    if (!options.report_file.empty()) write_report(options.report_file.c_str(), report, kRecording);
}

// The caller as the screening lists see one: the From header's user part
// as the number (or "unknown"), its display name.
CallerId caller_id(const sip_line::CallerInfo& from) {
    CallerId id;
    std::strncat(id.number, from.number.c_str(), sizeof id.number - 1);
    std::strncat(id.name, from.name.c_str(), sizeof id.name - 1);
    return id;
}

// "Caller: 5551234 Ann Caller", and the caller in the record.
void tell_caller(const CallerId& caller, RunReport* report) {
    std::cout << "Caller: " << caller_number_text(caller);
    if (caller.name[0]) std::cout << " " << caller.name;
    std::cout << std::endl;
    report->caller_number = caller_number_text(caller);
    report->caller_name = caller.name;
}

void print_screened(const char* what, const CallerId& caller, const Screened& screened) {
    std::cout << what << ": " << caller_number_text(caller);
    if (caller.name[0]) std::cout << " " << caller.name;
    std::cout << " (" << screened.entry << ")" << std::endl;
}

// The caller on the owner's lists (none given: Verdict::none).
Screened screen(const Options& options, const CallerId& caller) {
    if (options.block_file.empty() && options.allow_file.empty()) return Screened{};
    return screen_caller(options.allow_file.empty() ? nullptr : options.allow_file.c_str(),
                         options.block_file.empty() ? nullptr : options.block_file.c_str(), caller);
}

// The recording and what it kept, in the record; the caller's key told.
sip_line::RecordResult record(const Options& options, sip_line::Line& line, RunReport* report) {
    report->recording = true;
    uint64_t max_bytes = uint64_t(options.max_seconds) * line.voice_format().bytes_per_second;
    sip_line::RecordResult live, r;
    try {
        r = line.record(kRecording, max_bytes, &live);
    } catch (...) {
        // A stop: the file is closed on the way out, what came kept.
        report->kept = live.made ? MessageKept::whole : MessageKept::nothing;
        throw;
    }
    report->recorded = true;
    report->kept = !r.made ? MessageKept::nothing : r.whole ? MessageKept::whole : MessageKept::cut;
    switch (r.end) {
        case sip_line::RecordEnd::key:
            report->end = RecordEnd::event;
            report->stop_code = r.key;
            break;
        case sip_line::RecordEnd::caller_gone: report->end = RecordEnd::hung_up; break;
        case sip_line::RecordEnd::limit: report->end = RecordEnd::length_limit; break;
    }
    if (r.end == sip_line::RecordEnd::key && r.key >= '#' && r.key <= '9')
        std::cout << "User pressed: " << r.key << std::endl;
    return r;
}

// After the message: the second greeting and the replay, when the caller is
// still there to hear them.
void after_message(sip_line::Line& line, const sip_line::RecordResult& r) {
    if (line.caller_gone()) {
        std::cout << "The caller has hung up: no second greeting, no replay" << std::endl;
        return;
    }
    const VoiceFormat& format = line.voice_format();
    line.play(greeting_file(kGreeting2, format).c_str(), false);
    if (r.made)
        line.play(kRecording, false);
    else
        std::cout << "Cannot play " << kRecording << ": not recorded in this call" << std::endl;
}

}  // namespace

void sip_call_ready(const Options& options, RunReport* report) {
    report->line = "sip";
    if (!options.block_file.empty()) check_list(options.block_file.c_str(), "block list");
    if (!options.allow_file.empty()) check_list(options.allow_file.c_str(), "allow list");
    keep_record(options, *report);
}

CallEnd sip_machine(const Options& options, RunReport* report) {
    report->line = "sip";
    sip_line::Account account;
    if (!sip_line::read_account(options.sip_account.c_str(), &account)) return CallEnd::line_failed;
    sip_line::Line line(account);
    if (!line.start()) return CallEnd::line_failed;
    sip_call_ready(options, report);

    sip_line::CallerInfo from;
    line.wait_for_call(&from);
    return sip_take_call(options, line, from, report);
}

CallEnd sip_take_call(const Options& options, sip_line::Line& line,
                      const sip_line::CallerInfo& from, RunReport* report) {
    CallerId caller = caller_id(from);
    tell_caller(caller, report);
    Screened screened = screen(options, caller);
    if (screened.verdict == Verdict::blocked) {
        report->blocked = screened.entry;
        print_screened("Blocked", caller, screened);
        if (options.block_action == BlockAction::hang_up && line.answer())
            report->answered = std::time(nullptr);
        line.hang_up();
        return CallEnd::blocked;
    }
    if (screened.verdict == Verdict::allowed) {
        report->allowed = screened.entry;
        print_screened("Allowed", caller, screened);
    }
    bool rang = screened.verdict == Verdict::allowed || line.ring(options.rings);
    report->rings = screened.verdict == Verdict::allowed ? 0 : options.rings;
    keep_record(options, *report);
    if (!rang || !line.answer()) {
        line.hang_up();
        return CallEnd::handled;
    }
    report->answered = std::time(nullptr);
    const VoiceFormat& format = line.voice_format();
    report->format = format.name;
    line.play(greeting_file(kGreeting1, format).c_str(), false);
    line.tone(sip_line::kToneHz, sip_line::kToneMillis);
    sip_line::RecordResult r = record(options, line, report);
    after_message(line, r);
    line.hang_up();
    return r.made && r.whole ? CallEnd::handled : CallEnd::message_lost;
}
