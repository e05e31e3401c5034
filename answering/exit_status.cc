/*
 * Turns a call's end into the process exit status and stamps that status on the run's record
 * before writing it.
 */
#include "answering/exit_status.h"

int status_for(CallEnd end) {
    switch (end) {
        case CallEnd::handled: return 0;
        case CallEnd::message_lost: return kExitMessageLost;
        case CallEnd::blocked: return kExitBlocked;
        case CallEnd::challenged: return kExitChallenged;
        case CallEnd::silent: return kExitModemSilent;
        case CallEnd::no_voice_modem: return kExitNoVoiceModem;
        case CallEnd::line_failed: return kExitLineFailed;
        case CallEnd::off_hook: return kExitOffHook;
    }
    return 0;
}

int finish(const Options& options, RunReport* report, int status) {
    // Both fields are set before the write so the file carries them; with no report file named,
    // *report stays unchanged.
    if (!options.report_file.empty()) {
        report->status = status;
        report->complete = true;
        write_report(options.report_file.c_str(), *report, kRecording);
    }
    return status;
}
