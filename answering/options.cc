/*
 * Turns the command line into an Options value, or into a message and a result that tells main to
 * stop. One pass from left to right stores what each argument says and checks its value alone.
 * Rules that join several options are checked after the loop, when the order in which they were
 * given no longer matters. Two local flags carry over what the stored values cannot show: whether
 * a setting was named or merely left at its default.
 */
#include "answering/options.h"

#include "version.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

namespace {

// The limits and defaults stand here as plain text, so a change to constants such as kMaxRings or
// kCallerIdRings has to be made here as well.
const char kHelp[] =
    "Usage: answer [OPTION]...\n"
    "A telephone answering machine for a voice modem (Rockwell or V.253 voice\n"
    "commands).\n"
    "One run takes one call: it prepares the modem on COM3, waits for a ring (or a\n"
    "key on the console), answers, plays greet1.msg, records the caller into\n"
    "test.msg until the caller presses a key, plays greet2.msg and the recording,\n"
    "and hangs up. Every command and answer is traced on the console.\n"
    "\n"
    "  --rings N               answer on the Nth ring of a call (1-20; default 1,\n"
    "                          or 2 with --caller-id); rings more than 8 s apart\n"
    "                          are a new call; a console key still answers at once\n"
    "  --caller-id             turn on the modem's caller ID (AT#CID=1, AT+VCID=1)\n"
    "                          and print \"Caller: NUMBER NAME\" before answering\n"
    "                          (NUMBER is \"private\" or \"unknown\" when the line\n"
    "                          gives none)\n"
    "  --max-seconds S         end the recording after S seconds of voice data\n"
    "                          (1-86400), as a console key would\n"
    "  --caller-gone-hangs-up  when busy tone, dial tone or silence ended the\n"
    "                          recording (or, with V.253 commands, the line's loop\n"
    "                          current broke), hang up at once: no second greeting,\n"
    "                          no replay\n"
    "  --block FILE            callers on the list in FILE (numbers, prefixes\n"
    "                          ending in *, private, unknown; # comments) are\n"
    "                          answered and hung up at once: no greeting, no\n"
    "                          recording, exit status 7; needs --caller-id\n"
    "  --block-action A        hang-up (the default, as above) or ignore: a blocked\n"
    "                          caller is not answered at all, and the run ends\n"
    "                          when the ringing has stopped (no ring for 8 s)\n"
    "  --allow FILE            callers on the list in FILE (same form) are answered\n"
    "                          at the ring after their caller ID, whatever --rings\n"
    "                          says; it wins over --block; needs --caller-id\n"
    "  --modem SET             the voice commands to speak: rockwell (the \"#\" set,\n"
    "                          the default), v253 (the \"+V\" set of today's modems:\n"
    "                          the port at 115,200 bit/s), or auto (ask the modem)\n"
    "  --voice-format NAME     with v253 or auto: use this voice format, not the\n"
    "                          first the modem offers of ulaw, alaw, u8, s8, ima;\n"
    "                          s16 only on a USB modem\n"
    "  --report FILE           at the end of the run, write a record of it for\n"
    "                          programs to FILE: key=value lines (see man answer)\n"
    "  --remote-code-file FILE  messages by phone: a caller who keys the code in\n"
    "                          FILE (4-8 digits, mode 0600) during the first\n"
    "                          greeting or the recording hears the messages\n"
    "  --remote-messages DIR   the messages heard by phone (answerd's messages/)\n"
    "  -h, --help              show this help and exit\n"
    "      --version           show the version and exit\n"
    "\n"
    "The modem's port: COM3 is the device named by the environment variable COM3,\n"
    "else /dev/ttyS2 (COM3=/dev/ttyACM0 for a USB modem); 38,400 bit/s (115,200\n"
    "with V.253 commands), 8N1, RTS/CTS. The greetings are read from, and test.msg\n"
    "written to, the current directory.\n"
    "\n"
    "Exit status: 0 the call was handled; 1 the port could not be opened or set up;\n"
    "2 usage error; 3 the modem went away during the call; 4 the call was handled\n"
    "but the message could not be kept whole; 5 the modem speaks no voice command\n"
    "set or offers no voice format of ours; 7 the caller was blocked; 128+N\n"
    "stopped by signal N.\n";

// A whole decimal number from lowest to highest, nothing before or after it.
bool parse_number(const char* text, long lowest, long highest, long* value) {
    // strtol would skip leading blanks and take a sign. Asking for a digit first refuses " 5",
    // "+5" and "-5", and also empty text, whose first character is the terminator.
    if (!(*text >= '0' && *text <= '9')) return false;
    // strtol reports a number too large for long through errno but never clears it, so an older
    // error would otherwise be taken for an overflow.
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    // For "12x" strtol stops at the x, so end is not at the terminator and the text is refused.
    // *value is written only after these checks, so a failure leaves it as it was.
    if (errno != 0 || *end != '\0' || v < lowest || v > highest) return false;
    *value = v;
    return true;
}

// Gives back Parsed::usage so that a check can report and leave in one return statement; main
// turns that into the exit status.
Parsed usage(std::ostream& err, const std::string& what) {
    err << "answer: " << what << " (try 'answer --help')" << std::endl;
    return Parsed::usage;
}

}  // namespace

// *options is reset first and filled as the arguments are read, so after a usage error or --help
// it may be half filled. Only Parsed::run means that the checks at the end have passed too.
Parsed parse_options(int argc, const char* const* argv, Options* options, std::ostream& out,
                     std::ostream& err) {
    *options = Options{};
    // The default number of rings depends on --caller-id, which may come later on the line, so the
    // choice waits until after the loop and needs to know whether --rings was given.
    bool rings_given = false;
    bool block_action_given = false;
    // Starts after the program name. A repeated option overwrites the earlier value, so the last
    // one counts.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Ends the parse at once: arguments after --help are not looked at, while a bad one before
        // it has already been reported.
        if (arg == "--help" || arg == "-h") {
            out << kHelp << std::flush;
            return Parsed::done;
        }
        if (arg == "--version") {
            out << "answer " ANSWER_VERSION "\n" << std::flush;
            return Parsed::done;
        }
        // The whole argument is compared, so "--caller-id=1" does not match here and is refused
        // further down as an unknown option.
        if (arg == "--caller-id") {
            options->caller_id = true;
            continue;
        }
        if (arg == "--caller-gone-hangs-up") {
            options->caller_gone_hangs_up = true;
            continue;
        }

        // The options with a value.
        std::string name = arg, value;
        bool has_value = false;
        size_t eq = arg.find('=');
        // Splits at the first '=' only, so "--report=a=b" names the file "a=b". Without a leading
        // "--" the argument is left whole.
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            has_value = true;
        }
        // Checked before a value is fetched, so an unknown option is reported itself and not for a
        // missing value. A new option with a value needs its name here and its own branch below,
        // since the last else takes whatever is left for --max-seconds.
        if (name != "--rings" && name != "--max-seconds" && name != "--block" &&
            name != "--allow" && name != "--block-action" && name != "--modem" &&
            name != "--voice-format" && name != "--report" && name != "--remote-code-file" &&
            name != "--remote-messages") {
            // A lone "-" or an empty argument counts as an unexpected argument, not as an option.
            if (arg.size() > 1 && arg[0] == '-') return usage(err, "unknown option '" + arg + "'");
            return usage(err, "unexpected argument '" + arg + "'");
        }
        // "--rings=" counts as having a value, an empty one, which the option's own check then
        // refuses; the next argument is not taken in its place.
        if (!has_value) {
            if (i + 1 == argc) return usage(err, name + " needs a value");
            // Takes the next argument whatever it looks like, and moves i on so that the loop does
            // not read it again as an option.
            value = argv[++i];
        }
        if (name == "--block" || name == "--allow" || name == "--report") {
            // An empty name stands for "not given" in the checks after the loop and in main's
            // finish, so it cannot be accepted as a value.
            if (value.empty()) return usage(err, name + " needs a file name");
            (name == "--block"   ? options->block_file
             : name == "--allow" ? options->allow_file
                                 : options->report_file) = value;
            continue;
        }
        if (name == "--remote-code-file" || name == "--remote-messages") {
            if (value.empty()) return usage(err, name + " needs a name");
            (name == "--remote-code-file" ? options->remote_code_file : options->remote_messages) =
                value;
            continue;
        }
        if (name == "--block-action") {
            if (value == "hang-up")
                options->block_action = BlockAction::hang_up;
            else if (value == "ignore")
                options->block_action = BlockAction::ignore;
            else
                return usage(err, "--block-action takes hang-up or ignore, not '" + value + "'");
            // An explicit hang-up stores the same value as the default, so only this flag lets the
            // later check see that the option was used.
            block_action_given = true;
            continue;
        }
        if (name == "--modem") {
            if (value == "rockwell")
                options->modem = ModemChoice::rockwell;
            else if (value == "v253")
                options->modem = ModemChoice::v253;
            else if (value == "auto")
                options->modem = ModemChoice::automatic;
            else
                return usage(err, "--modem takes rockwell, v253 or auto, not '" + value + "'");
            // Set for rockwell too, so that naming the default can be told from leaving the option
            // out.
            options->modem_given = true;
            continue;
        }
        if (name == "--voice-format") {
            options->voice_format = find_voice_format(value);
            if (!options->voice_format) {
                std::string names;
                // The list comes from the format table, so a format added there shows up in this
                // message by itself; the comma goes before each name but the first.
                for (size_t f = 0; f < kVoiceFormatCount; ++f)
                    names += std::string(f ? ", " : "") + kVoiceFormats[f].name;
                return usage(err, "--voice-format takes one of " + names + ", not '" + value + "'");
            }
            continue;
        }
        long number = 0;
        if (name == "--rings") {
            if (!parse_number(value.c_str(), kMinRings, kMaxRings, &number))
                return usage(err, "--rings takes a whole number from " + std::to_string(kMinRings) +
                                      " to " + std::to_string(kMaxRings) + ", not '" + value + "'");
            options->rings = int(number);
            rings_given = true;
        } else {
            // Only --max-seconds is left here, as the other names have ended in continue or in a
            // return. The 86400 in the message is plain text and has to follow kMaxSecondsLimit.
            if (!parse_number(value.c_str(), 1, kMaxSecondsLimit, &number))
                return usage(
                    err, "--max-seconds takes a whole number from 1 to 86400, not '" + value + "'");
            options->max_seconds = number;
        }
    }
    // Being after the loop, this accepts "--voice-format ulaw --modem v253" in either order, but
    // refuses "--voice-format ulaw" alone, because the set is then still rockwell.
    if (const VoiceFormat* f = options->voice_format) {
        // Compared by address, not by name: it holds only while find_voice_format returns the very
        // object that rockwell_voice_format() refers to.
        bool rockwell_format = f == &rockwell_voice_format();
        if (!rockwell_format && options->modem == ModemChoice::rockwell)
            return usage(err, std::string("--voice-format ") + f->name +
                                  " needs --modem v253 or auto: the Rockwell voice commands "
                                  "carry only rockwell");
        // Refuses auto as well as v253; prepare_modem relies on this when its probe finds a
        // Rockwell modem and a format was named.
        if (rockwell_format && options->modem != ModemChoice::rockwell)
            return usage(err,
                         "--voice-format rockwell is the Rockwell voice commands' own: it "
                         "needs --modem rockwell");
    }
    if (options->caller_id) {
        // "--caller-id" alone gives 2 rings, with "--rings 3" the 3 stands, and with "--rings 1"
        // the run is refused instead of being raised silently.
        if (!rings_given)
            options->rings = kCallerIdRings;
        else if (options->rings < kCallerIdRings)
            return usage(err,
                         "--caller-id needs --rings 2 or more: the caller is known only after "
                         "the first ring");
    }
    // The two sides differ when exactly one of the pair was given; the message then names that one
    // and the one it lacks.
    if (options->remote_code_file.empty() != options->remote_messages.empty())
        return usage(err, options->remote_code_file.empty()
                              ? "--remote-messages needs --remote-code-file"
                              : "--remote-code-file needs --remote-messages");
    if (block_action_given && options->block_file.empty())
        return usage(err, "--block-action needs --block");
    // True when at least one list was given without --caller-id. With both lists given the message
    // names --block.
    if (!options->caller_id && !(options->block_file.empty() && options->allow_file.empty()))
        return usage(err, std::string(options->block_file.empty() ? "--allow" : "--block") +
                              " needs --caller-id: callers are known only by it");
    return Parsed::run;
}
