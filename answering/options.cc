/*
 * Turns the command line into an Options, or refuses it with one line on the error stream. One
 * table pairs an option's name with its help lines and the function that acts on its value, so the
 * parser and --help read the same rows. parse_options goes through the arguments from left to
 * right and stops at the first complaint, or once --help or --version has printed. Rules between
 * options wait for the last argument, so they do not depend on the order given; Parse carries what
 * they need and Options cannot show.
 */
#include "answering/options.h"

#include "version.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

namespace {

const char kAbout[] =
    "Usage: answer [OPTION]...\n"
    "A telephone answering machine for a voice modem (Rockwell or V.253 voice\n"
    "commands).\n"
    "One run takes one call: it prepares the modem on COM3, waits for a ring (or a\n"
    "key on the console), answers, plays greet1.msg, records the caller into\n"
    "test.msg until the caller presses a key, plays greet2.msg and the recording,\n"
    "and hangs up. Every command and answer is traced on the console.\n"
    "\n";

// Printed after the option rows. The numbers are plain text here, so a changed exit status, port
// speed or file name has to be changed in this text by hand.
const char kAfter[] =
    "\n"
    "The modem's port: COM3 is the device named by the environment variable COM3,\n"
    "else /dev/ttyS2 (COM3=/dev/ttyACM0 for a USB modem); 38,400 bit/s (115,200\n"
    "with V.253 commands), 8N1, RTS/CTS. The greetings are read from, and test.msg\n"
    "written to, the current directory.\n"
    "\n"
    "Exit status: 0 the call was handled; 1 the port could not be opened or set up;\n"
    "2 usage error; 3 the modem went away during the call; 4 the call was handled\n"
    "but the message could not be kept whole; 5 the modem speaks no voice command\n"
    "set or takes no voice format of ours; 6 the modem answered nothing, not even\n"
    "when brought back from a voice mode; 7 the caller was blocked; 8 a V.253\n"
    "modem never left voice reception and answered no ath (the line may still be\n"
    "off hook); 9 the challenged caller pressed no key; 10 the SIP line could not\n"
    "be set up (its account refused, its address taken, the registration refused\n"
    "or never answered); 128+N stopped by signal N.\n";

// The state of one parse: the options so far, and what the checks at the end
// need to know.
struct Parse {
    Options* options;
    std::ostream& out;
    // Needed because rings is 1 both by default and after --rings 1: with --caller-id the first
    // becomes 2 and the second is refused.
    bool rings_given = false;
    // Needed because --block-action hang-up leaves Options just as the default does, yet still
    // asks for --block.
    bool block_action_given = false;
    bool done = false;  // --help or --version has printed: the parse ends there
};

// An option's action takes the option's name and its value (empty for an
// option without one) and returns what is wrong with it, or an empty text.
using Action = std::string (*)(Parse&, const std::string& name, const std::string& value);

struct OptionRow {
    const char* name;  // "--rings"
    // Also steers the parser: with a name here the option must get a value, with nullptr
    // "--option=value" is refused.
    const char* arg;   // the value's name in the help ("N"); nullptr: the option takes none
    const char* help;  // its lines in the help, '\n' between them
    Action action;
    // "-h": another name; "": none, but the help lines the name up with those
    // that have one; nullptr: none.
    const char* short_name = nullptr;
};

// A whole decimal number from lowest to highest, nothing before or after it.
bool parse_number(const char* text, long lowest, long highest, long* value) {
    // strtol would skip leading blanks and take a sign; asking for a digit first refuses " 5",
    // "+5", "-1" and an empty text.
    if (!(*text >= '0' && *text <= '9')) return false;
    // strtol sets errno on overflow but does not clear it on success, so an old error would
    // otherwise refuse a good number.
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    // "3x" fails because end stops at the x, and a number too long for a long fails by errno.
    // *value is written only after all the checks, so a refused text leaves it alone.
    if (errno != 0 || *end != '\0' || v < lowest || v > highest) return false;
    *value = v;
    return true;
}

std::string not_value(const char* takes, const std::string& value) {
    // Completes a sentence the caller begins: "--block-action takes hang-up or ignore" with the
    // value drop becomes "--block-action takes hang-up or ignore, not 'drop'".
    return std::string(takes) + ", not '" + value + "'";
}

// The member is a template argument, so each use is a plain function that fits Action and the row
// needs no field for it.
template <bool Options::*flag>
std::string turn_on(Parse& p, const std::string&, const std::string&) {
    p.options->*flag = true;
    return "";
}

// For a flag that is true by default, as remote_announce is.
template <bool Options::*flag>
std::string turn_off(Parse& p, const std::string&, const std::string&) {
    p.options->*flag = false;
    return "";
}

template <std::string Options::*field>
std::string file_name(Parse& p, const std::string& name, const std::string& value) {
    // An empty value can come from "--block=" or from an empty argument. It has to be refused
    // here, since an empty string in Options means the option was not given. When an option is
    // repeated, the last value stands.
    if (value.empty()) return name + " needs a file name";
    p.options->*field = value;
    return "";
}

template <std::string Options::*field>
std::string any_name(Parse& p, const std::string& name, const std::string& value) {
    // The same rule as in file_name; only the wording of the complaint differs.
    if (value.empty()) return name + " needs a name";
    p.options->*field = value;
    return "";
}

std::string rings(Parse& p, const std::string&, const std::string& value) {
    long number = 0;
    // The text put together here is a temporary that lives to the end of the whole return
    // expression, long enough for not_value to copy it.
    if (!parse_number(value.c_str(), kMinRings, kMaxRings, &number))
        return not_value(("--rings takes a whole number from " + std::to_string(kMinRings) +
                          " to " + std::to_string(kMaxRings))
                             .c_str(),
                         value);
    p.options->rings = int(number);
    p.rings_given = true;
    return "";
}

std::string max_seconds(Parse& p, const std::string&, const std::string& value) {
    long number = 0;
    // Zero is refused because 0 in Options means no limit. The message spells out the limit, so it
    // must change together with kMaxSecondsLimit.
    if (!parse_number(value.c_str(), 1, kMaxSecondsLimit, &number))
        return not_value("--max-seconds takes a whole number from 1 to 86400", value);
    p.options->max_seconds = number;
    return "";
}

std::string block_action(Parse& p, const std::string&, const std::string& value) {
    if (value == "hang-up")
        p.options->block_action = BlockAction::hang_up;
    else if (value == "ignore")
        p.options->block_action = BlockAction::ignore;
    else
        return not_value("--block-action takes hang-up or ignore", value);
    // Reached only with a value that was understood; the else branch has already returned.
    p.block_action_given = true;
    return "";
}

std::string modem(Parse& p, const std::string&, const std::string& value) {
    if (value == "rockwell")
        p.options->modem = ModemChoice::rockwell;
    else if (value == "v253")
        p.options->modem = ModemChoice::v253;
    else if (value == "auto")
        p.options->modem = ModemChoice::automatic;
    else
        return not_value("--modem takes rockwell, v253 or auto", value);
    // Set for --modem rockwell too, though that equals the default: the line then says which modem
    // it has, and --line sip refuses the option.
    p.options->modem_given = true;
    return "";
}

std::string voice_format(Parse& p, const std::string&, const std::string& value) {
    // An unknown name stores nullptr, the same as no option, but the complaint below ends the
    // parse before that could be taken for a choice.
    p.options->voice_format = find_voice_format(value);
    if (p.options->voice_format) return "";
    std::string names;
    // The names come from the format table, so a format added there shows up in this message
    // without a change here.
    for (size_t f = 0; f < kVoiceFormatCount; ++f)
        names += std::string(f ? ", " : "") + kVoiceFormats[f].name;
    return not_value(("--voice-format takes one of " + names).c_str(), value);
}

std::string line(Parse& p, const std::string&, const std::string& value) {
    if (value == "modem")
        p.options->line = LineKind::modem;
    else if (value == "sip")
        p.options->line = LineKind::sip;
    else
        return not_value("--line takes modem or sip", value);
    return "";
}

std::string service_fd(Parse& p, const std::string&, const std::string& value) {
    long number = 0;
    // Starting at 0 keeps negative numbers out, which leaves -1 free to mean that no descriptor
    // was given.
    if (!parse_number(value.c_str(), 0, 65535, &number))
        return not_value("--service-fd takes a descriptor's number", value);
    p.options->service_fd = int(number);
    return "";
}

// Declared ahead of the table because the two need each other: a row names this function, and its
// body walks the rows.
std::string help(Parse& p, const std::string&, const std::string&);

std::string version(Parse& p, const std::string&, const std::string&) {
    p.out << "answer " ANSWER_VERSION "\n" << std::flush;
    // Ends the parse at this argument. "--version --bogus" prints the version, since the second
    // word is never looked at, while "--bogus --version" is a usage error.
    p.done = true;
    return "";
}

// The order of the rows is the order in the help. An option that takes a value needs a name in the
// second place, and help lines are broken by hand with no newline after the last, since help()
// adds that itself.
const OptionRow kOptions[] = {
    {"--rings", "N",
     "answer on the Nth ring of a call (1-20; default 1,\n"
     "or 2 with --caller-id); rings more than 8 s apart\n"
     "are a new call; a console key still answers at once",
     rings},
    {"--caller-id", nullptr,
     "turn on the modem's caller ID (AT#CID=1, AT+VCID=1)\n"
     "and print \"Caller: NUMBER NAME\" before answering\n"
     "(NUMBER is \"private\" or \"unknown\" when the line\n"
     "gives none)",
     turn_on<&Options::caller_id>},
    {"--max-seconds", "S",
     "end the recording after S seconds of voice data\n"
     "(1-86400), as a console key would",
     max_seconds},
    {"--caller-gone-hangs-up", nullptr,
     "when busy tone, dial tone or silence ended the\n"
     "recording (or, with V.253 commands, the line's loop\n"
     "current broke), hang up at once: no second greeting,\n"
     "no replay",
     turn_on<&Options::caller_gone_hangs_up>},
    {"--block", "FILE",
     "callers on the list in FILE (numbers, prefixes\n"
     "ending in *, private, unknown; # comments) are\n"
     "answered and hung up at once: no greeting, no\n"
     "recording, exit status 7; needs --caller-id",
     file_name<&Options::block_file>},
    {"--block-action", "A",
     "hang-up (the default, as above) or ignore: a blocked\n"
     "caller is not answered at all, and the run ends\n"
     "when the ringing has stopped (no ring for 8 s)",
     block_action},
    {"--allow", "FILE",
     "callers on the list in FILE (same form) are answered\n"
     "at the ring after their caller ID, whatever --rings\n"
     "says; it wins over --block; needs --caller-id",
     file_name<&Options::allow_file>},
    {"--challenge", nullptr,
     "a caller not on the allow list (or without a\n"
     "number) hears the prompt \"challenge\" after the\n"
     "first greeting and records only after a key within\n"
     "5 s of it; no key: hung up, exit status 9; needs\n"
     "--caller-id",
     turn_on<&Options::challenge>},
    {"--modem", "SET",
     "the voice commands to speak: rockwell (the \"#\" set,\n"
     "the default), v253 (the \"+V\" set of today's modems:\n"
     "the port at 115,200 bit/s), or auto (ask the modem)",
     modem},
    {"--voice-format", "NAME",
     "with v253 or auto: use this voice format, not the\n"
     "first the modem offers of ulaw, alaw, u8, s8, ima;\n"
     "s16 only on a USB modem",
     voice_format},
    {"--report", "FILE",
     "write a record of the run for programs to FILE,\n"
     "kept up to date as the call goes: key=value lines\n"
     "(see man answer)",
     file_name<&Options::report_file>},
    {"--remote-code-file", "FILE",
     "messages by phone: a caller who keys the code in\n"
     "FILE (4-8 digits, mode 0600) during the first\n"
     "greeting or the recording hears the messages",
     any_name<&Options::remote_code_file>},
    {"--remote-messages", "DIR", "the messages heard by phone (answerd's messages/)",
     any_name<&Options::remote_messages>},
    {"--no-remote-announce", nullptr,
     "by phone, say only how many messages there are and\n"
     "\"Message.\" before each: not how many are new, nor\n"
     "when each came and who called",
     turn_off<&Options::remote_announce>},
    {"--line", "KIND",
     "modem (the voice modem on COM3, the default) or\n"
     "sip: take the call on a SIP account instead, no\n"
     "modem (needs --sip-account)",
     line},
    {"--sip-account", "FILE",
     "the SIP account (key=value lines, mode 0600; the\n"
     "smallest is listen=127.0.0.1:5070; see man answer)",
     file_name<&Options::sip_account>},
    {"--service-fd", "FD",
     "with --line sip: keep the line and take call after\n"
     "call for the supervisor on the socket FD (answerd),\n"
     "which hands over each call's options and is told\n"
     "each call's ring and end (see man answer)",
     service_fd},
    {"--help", nullptr, "show this help and exit", help, "-h"},
    {"--version", nullptr, "show the version and exit", version, ""},
};

// The column at which the options' descriptions begin.
constexpr size_t kHelpColumn = 26;

std::string help(Parse& p, const std::string&, const std::string&) {
    std::string text = kAbout;
    for (const OptionRow& row : kOptions) {
        std::string left = "  ";
        // "-h, " and the four blanks are equally wide, so --help and --version begin at the same
        // column. Rows with nullptr get neither and begin two columns in.
        if (row.short_name) left += *row.short_name ? std::string(row.short_name) + ", " : "    ";
        left += row.name;
        if (row.arg) left += std::string(" ") + row.arg;
        // "  --rings N" is 11 characters and gets 15 blanks, to column 26. "  --remote-code-file
        // FILE" is 25, too long for a gap of two, so it gets just two blanks and its text begins
        // one column late. The test also keeps the unsigned subtraction from wrapping around on a
        // longer name.
        left.append(left.size() + 2 > kHelpColumn ? 2 : kHelpColumn - left.size(), ' ');
        text += left;
        for (const char* c = row.help; *c; ++c) {
            text += *c;
            // Indents the continuation lines to the column where the first line of the description
            // normally begins.
            if (*c == '\n') text.append(kHelpColumn, ' ');
        }
        text += '\n';
    }
    p.out << text << kAfter << std::flush;
    p.done = true;
    return "";
}

const OptionRow* find_option(const std::string& name) {
    // Names must match in full; "--ring" does not find --rings. The test for an empty short name
    // matters because an empty argument would otherwise match the "" of --version.
    for (const OptionRow& row : kOptions)
        if (name == row.name || (row.short_name && *row.short_name && name == row.short_name))
            return &row;
    return nullptr;
}

Parsed usage(std::ostream& err, const std::string& what) {
    err << "answer: " << what << " (try 'answer --help')" << std::endl;
    // Returns the result as well, so a caller can print the complaint and leave in one statement.
    return Parsed::usage;
}

// What the options ask together; empty when they fit. Fills in the ring
// count that --caller-id makes the default.
std::string check_together(const Parse& p) {
    // p is const, but the Options it points to is not, which is how the ring count can be filled
    // in below.
    Options* options = p.options;
    if (const VoiceFormat* f = options->voice_format) {
        // Compares addresses, not names: it holds only while find_voice_format gives out the very
        // object that rockwell_voice_format() refers to.
        bool rockwell_format = f == &rockwell_voice_format();
        if (!rockwell_format && options->modem == ModemChoice::rockwell)
            return std::string("--voice-format ") + f->name +
                   " needs --modem v253 or auto: the Rockwell voice commands carry only rockwell";
        // This refuses auto as well as v253, so the rockwell format goes with the rockwell set
        // alone, while the other formats are accepted with either of those two.
        if (rockwell_format && options->modem != ModemChoice::rockwell)
            return "--voice-format rockwell is the Rockwell voice commands' own: it needs --modem "
                   "rockwell";
    }
    if (options->caller_id) {
        // Without --rings the count becomes 2; --rings 1 is refused and --rings 3 stays. This
        // works whichever of the two options came first, as all arguments have been read by now.
        if (!p.rings_given)
            options->rings = kCallerIdRings;
        else if (options->rings < kCallerIdRings)
            return "--caller-id needs --rings 2 or more: the caller is known only after the "
                   "first ring";
    }
    // True when exactly one of the two was given; the one left empty is the one the message asks
    // for.
    if (options->remote_code_file.empty() != options->remote_messages.empty())
        return options->remote_code_file.empty() ? "--remote-messages needs --remote-code-file"
                                                 : "--remote-code-file needs --remote-messages";
    // The check above has made sure that both are given or neither, so looking at one of them is
    // enough.
    if (!options->remote_announce && options->remote_messages.empty())
        return "--no-remote-announce needs --remote-code-file and --remote-messages";
    if (p.block_action_given && options->block_file.empty()) return "--block-action needs --block";
    // Returns in either case, so the checks below are for the modem line only. That is why
    // --block, --allow and --challenge pass here without --caller-id.
    if (options->line == LineKind::sip) {
        // A SIP call always says who calls (its From header).
        if (options->sip_account.empty()) return "--line sip needs --sip-account";
        if (options->modem_given || options->voice_format || options->caller_id)
            return "--line sip takes no --modem, --voice-format or --caller-id: there is no modem, "
                   "and a SIP call always says who calls";
        return "";
    }
    if (!options->sip_account.empty()) return "--sip-account needs --line sip";
    if (options->service_fd >= 0) return "--service-fd needs --line sip";
    // True when at least one of the three options was given without --caller-id. The message names
    // the first in the order --block, --allow, --challenge, so --allow with --challenge complains
    // about --allow.
    if (!options->caller_id &&
        !(options->block_file.empty() && options->allow_file.empty() && !options->challenge))
        return std::string(!options->block_file.empty()   ? "--block"
                           : !options->allow_file.empty() ? "--allow"
                                                          : "--challenge") +
               " needs --caller-id: callers are known only by it";
    return "";
}

}  // namespace

Parsed parse_options(int argc, const char* const* argv, Options* options, std::ostream& out,
                     std::ostream& err) {
    *options = Options{};
    // Sets only the first two members; the flags start out false by their own initialisers.
    Parse p{options, out};
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string name = arg, value;
        size_t eq = arg.find('=');
        // Only words beginning with "--" are split at "=", so "-h=x" stays whole and is refused as
        // an unknown option.
        bool has_value = arg.rfind("--", 0) == 0 && eq != std::string::npos;
        if (has_value) {
            // Splits at the first "=", so "--report=a=b" gives the file name "a=b".
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        const OptionRow* row = find_option(name);
        // A value given to an option that takes none, as in "--challenge=yes", is told as an
        // unknown option with the whole word.
        if (!row || (!row->arg && has_value)) {
            // A lone "-" and an empty argument fail this test and are told as unexpected
            // arguments.
            if (arg.size() > 1 && arg[0] == '-') return usage(err, "unknown option '" + arg + "'");
            return usage(err, "unexpected argument '" + arg + "'");
        }
        if (row->arg && !has_value) {
            if (i + 1 == argc) return usage(err, name + " needs a value");
            // Takes the next word whatever it looks like: in "--block --allow x" the list file is
            // "--allow", and x is then unexpected. Moving i on keeps the value from being read as
            // an option.
            value = argv[++i];
        }
        std::string wrong = row->action(p, name, value);
        // *options keeps what was set before the complaint, so it is of use only when the result
        // is Parsed::run.
        if (!wrong.empty()) return usage(err, wrong);
        // Leaves before check_together, so --help prints even after options that do not fit
        // together.
        if (p.done) return Parsed::done;
    }
    std::string wrong = check_together(p);
    return wrong.empty() ? Parsed::run : usage(err, wrong);
}
