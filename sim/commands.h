// The AT command interpreter of the simulated modem: command lines in, an Outcome out.
//
// A line is run command by command from a table of handlers, one per command letter, and for the
// extended commands ("#..." and "-...") one per name beside a table of plain numeric parameters.
// The V.253 "+" commands have a table of their own (plus_commands.cc). Which sets answer depends
// on the persona (--modem): a set the modem does not speak answers ERROR to each of its commands.
// The first command that fails turns the whole line into ERROR, as on the real modem. Commands
// change the Settings and the Hook; what follows for the rest of the modem (voice transmit or
// receive, the end of the call) is returned as the Outcome's action.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "answers.h"
#include "event_log.h"
#include "options.h"
#include "settings.h"

namespace modemsim {

// What the modem does after a command line.
enum class Action { None, Transmit, Receive, Closing };

struct Outcome {
    std::string info;  // information text, already framed for the current V setting
    Result result = Result::Ok;
    double hold = 0;  // simulated seconds before the result goes out (tones, dialling)
    Action action = Action::None;
    bool plus = false;       // +VTX / +VRX: the V.253 rules for the voice data that follows
    bool no_result = false;  // no result code at all (a listing cut off)
};

// Gathers the host's bytes in command state into lines.
class LineEditor {
public:
    // Takes one byte; returns true when its CR completed a line, which line() then holds until
    // the next byte. A bare CR (e.g. the second CR after ATDT) completes nothing.
    bool add(uint8_t b);
    // The completed line, cut at the buffer's 256 characters.
    std::string_view line() const { return {line_.data(), done_len_}; }
    // True when the completed line was longer than the buffer: it cannot be a command.
    bool overflowed() const { return done_overflow_; }

private:
    std::array<char, 256> line_{};
    size_t len_ = 0;
    bool overflow_ = false;
    size_t done_len_ = 0;
    bool done_overflow_ = false;
};

class Commands {
public:
    Commands(const Options& opt, Settings& settings, Hook& hook, EventLog& log,
             const Answers& answers)
        : opt_(opt), settings_(settings), hook_(hook), log_(log), answers_(answers) {
        voice_defaults();
    }

    // Runs one command line (without its CR).
    Outcome execute(std::string_view line);

private:
    struct Cursor;
    struct Extended;
    enum class Next { More, Done, Fail };  // go on with the line, stop here, or ERROR
    using Handler = Next (Commands::*)(Cursor&, Outcome&);
    using ExtendedHandler = bool (Commands::*)(const Extended&, Cursor&, Outcome&);
    struct BasicEntry {
        char letter;
        Handler run;
    };
    struct ExtendedEntry {
        char prefix;
        const char* name;
        ExtendedHandler run;
    };
    static const BasicEntry kBasic[];
    static const ExtendedEntry kExtended[];
    static const ExtendedEntry kPlus[];

    Next answer(Cursor& c, Outcome& out);
    Next dial(Cursor& c, Outcome& out);
    Next on_off(Cursor& c, bool& setting);
    Next echo(Cursor& c, Outcome& out);
    Next verbose(Cursor& c, Outcome& out);
    Next quiet(Cursor& c, Outcome& out);
    Next speaker(Cursor& c, Outcome& out);
    Next result_set(Cursor& c, Outcome& out);
    Next hook(Cursor& c, Outcome& out);
    Next reset(Cursor& c, Outcome& out);
    Next identify(Cursor& c, Outcome& out);
    Next s_register(Cursor& c, Outcome& out);
    Next ampersand(Cursor& c, Outcome& out);
    Next extended(Cursor& c, Outcome& out);

    bool voice_data(const Extended& e, Cursor& c, Outcome& out);
    void start_voice_data(const Extended& e, Outcome& out);
    bool tones(const Extended& e, Cursor& c, Outcome& out);
    bool identity(const Extended& e, Cursor& c, Outcome& out);
    bool caller_id(const Extended& e, Cursor& c, Outcome& out);
    bool parameter(const Extended& e, Cursor& c, Outcome& out);
    bool play_tones(Cursor& c, Outcome& out, int per_second, int default_length);

    // The V.253 commands (plus_commands.cc).
    void voice_defaults();
    bool plus_command(const Extended& e, Cursor& c, Outcome& out);
    bool fclass(const Extended& e, Cursor& c, Outcome& out);
    bool vsm(const Extended& e, Cursor& c, Outcome& out);
    bool refuses(long number, int given) const;
    bool vls(const Extended& e, Cursor& c, Outcome& out);
    bool plus_tones(const Extended& e, Cursor& c, Outcome& out);
    bool vip(const Extended& e, Cursor& c, Outcome& out);
    bool plus_parameter(const Extended& e, Cursor& c, Outcome& out);

    const Options& opt_;
    Settings& settings_;
    Hook& hook_;
    EventLog& log_;
    const Answers& answers_;
    bool broken_ = false;  // --fail-after-fclass, once +FCLASS=8 was taken
};

}  // namespace modemsim
