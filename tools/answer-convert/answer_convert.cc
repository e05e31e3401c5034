// answer-convert: converts between ordinary sound files and the answering
// machine's message files, in every voice format a modem can carry
// (modem/voice_format.h); the conversions themselves are in codecs.h.
//
//   to-msg [--format NAME] IN OUT   sound file -> message
//   to-wav [--format NAME] IN OUT   message -> WAV at the format's rate
//   formats                         the formats, one line each
//
// Without --format the format is "rockwell", as it always was.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "codecs.h"
#include "convert_io.h"
#include "version.h"

using namespace answer_convert;

namespace {

extern "C" void on_signal(int sig) { g_stop = sig; }

void usage(std::FILE* to) {
    std::fprintf(
        to,
        "usage: answer-convert to-msg [--format NAME] IN OUT.msg   sound file (anything sox\n"
        "                                                          reads) -> message\n"
        "       answer-convert to-wav [--format NAME] IN.msg OUT.wav   message -> WAV, 16-bit\n"
        "                                                          mono at the format's rate\n"
        "       answer-convert formats   the voice formats NAME can be, one line each\n"
        "       answer-convert --help | --version\n"
        "\n"
        "A message file is the modem's voice data as sent over the serial line, in one\n"
        "voice format (default rockwell: Rockwell 4-bit ADPCM, AT#VBS=4, 7200 samples/s,\n"
        "3600 bytes/s), no header, each data byte 0x10 written as 0x10 0x10. A 0x10\n"
        "without its second 0x10 (at the end of a cut recording, or anywhere) is read\n"
        "as the data byte 0x10, as answer plays it. Needs the Debian package sox, and\n"
        "mgetty-pvftools for the rockwell format.\n"
        "Output is written to a temporary file and renamed into place when complete.\n"
        "Exit status: 0 done, 1 failed, 2 bad usage.\n");
}

void list_formats() {
    for (size_t i = 0; i < kVoiceFormatCount; ++i) {
        const VoiceFormat& f = kVoiceFormats[i];
        std::printf("%-9s %5u Hz %6u bytes/s  %s\n", f.name, f.sample_rate, f.bytes_per_second,
                    f.description);
    }
}

struct Command {
    std::string verb, in, out;
    const VoiceFormat* format = &rockwell_voice_format();
};

// The command line, or false (after saying why) for a usage error.
bool parse(const std::vector<std::string>& args, Command& cmd) {
    std::vector<std::string> files;
    for (size_t i = 1; i < args.size(); ++i) {
        std::string name;
        if (args[i] == "--format" && i + 1 < args.size()) {
            name = args[++i];
        } else if (args[i].rfind("--format=", 0) == 0) {
            name = args[i].substr(9);
        } else {
            files.push_back(args[i]);
            continue;
        }
        cmd.format = find_voice_format(name);
        if (!cmd.format) {
            std::fprintf(
                stderr, "answer-convert: unknown format '%s' (answer-convert formats lists them)\n",
                name.c_str());
            return false;
        }
    }
    if (files.size() != 2) return false;
    cmd.in = files[0];
    cmd.out = files[1];
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        usage(stdout);
        return 0;
    }
    if (args.size() == 1 && args[0] == "--version") {
        std::printf("answer-convert %s\n", ANSWER_VERSION);
        return 0;
    }
    if (args.size() == 1 && args[0] == "formats") {
        list_formats();
        return 0;
    }
    Command cmd;
    if (args.empty() || (args[0] != "to-msg" && args[0] != "to-wav") || !parse(args, cmd)) {
        usage(stderr);
        return 2;
    }
    cmd.verb = args[0];

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);

    const bool rockwell = cmd.format == &rockwell_voice_format();
    try {
        if (cmd.verb == "to-msg") {
            if (rockwell)
                rockwell_to_msg(cmd.in, cmd.out);
            else
                sox_to_msg(*cmd.format, cmd.in, cmd.out);
        } else {
            if (rockwell)
                rockwell_to_wav(cmd.in, cmd.out);
            else
                sox_to_wav(*cmd.format, cmd.in, cmd.out);
        }
        return 0;
    } catch (const Error& e) {
        std::fprintf(stderr, "answer-convert: %s: %s\n", e.file.c_str(), e.what());
        return e.status;
    } catch (const Interrupted&) {
        std::fprintf(stderr, "answer-convert: interrupted; no output written\n");
        return 128 + static_cast<int>(g_stop);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "answer-convert: %s\n", e.what());
        return 1;
    }
}
