/*
 * Picks the port rate and the command set for a call, then takes the modem through that set's
 * set-up. The rate is chosen from the options before the port is open, while prepare_modem talks
 * over the open port and may lower the rate again. Its result decides whether the call goes on.
 * say_modem reads the format through a pointer in the session, so it belongs after a set-up that
 * ended in ready.
 */
#include "answering/modem_choice.h"

#include "modem/modem.h"
#include "modem/probe.h"
#include "modem/recovery.h"
#include "modem/v253.h"
#include "serial/serial.h"

#include <iostream>

uint16_t port_rate_for(const Options& options) {
    return options.modem == ModemChoice::rockwell ? kBaudRate38400 : kBaudRate115200;
}

Prepared prepare_modem(int16_t commid, const Options& options, VoiceSession* session) {
    *session = VoiceSession();
    // For automatic this is only a starting value: the probe below moves it to v253 or leaves
    // rockwell standing.
    CommandSet set = options.modem == ModemChoice::v253 ? CommandSet::v253 : CommandSet::rockwell;
    Listing vsm;
    bool known = false;
    if (options.modem == ModemChoice::automatic) {
        // The set is not known yet: the V.253 steps, which end the Rockwell
        // voice modes too, bring back a modem left in either.
        Spoken spoken = Spoken::silent;
        if (!answered_or_brought_back(commid, CommandSet::v253, [&] {
                spoken = probe_modem(commid, &vsm);
                return spoken != Spoken::silent;
            }))
            return Prepared::silent;
        if (spoken == Spoken::none) return Prepared::no_voice_modem;
        if (spoken == Spoken::v253) {
            set = CommandSet::v253;
            known = true;
        } else {
            // parse_options refuses the Rockwell format together with auto, so a format named here
            // is one this modem cannot carry.
            if (options.voice_format) {
                const char* name;
                const char* path;
                port_name(commid, &name, &path);
                std::cout << "The modem on " << name
                          << " speaks the Rockwell voice commands, whose one voice format is "
                          << rockwell_voice_format().name << ", not " << options.voice_format->name
                          << std::endl;
                return Prepared::no_voice_modem;
            }
            // The Rockwell session runs at its own rate, as without --modem.
            set_port_rate(commid, kBaudRate38400);
        }
    }
    // Nothing is written to *session on this path, so the defaults of VoiceSession have to
    // describe a Rockwell session.
    if (set == CommandSet::rockwell) {
        bool answered = answered_or_brought_back(commid, CommandSet::rockwell,
                                                 [&] { return init_answered(commid); });
        return answered ? Prepared::ready : Prepared::silent;
    }
    if (known) {
        // Answered a moment ago: a modem silent now is not in a voice mode.
        if (!v253_ask_modem(commid, &vsm, true)) no_answer_line(commid);
    } else if (!answered_or_brought_back(commid, CommandSet::v253,
                                         [&] { return v253_ask_modem(commid, &vsm, false); })) {
        return Prepared::silent;
    }
    return v253_init_modem(commid, options.voice_format, vsm, session) ? Prepared::ready
                                                                       : Prepared::no_voice_modem;
}

void say_modem(const VoiceSession& session) {
    std::cout << "Modem: " << command_set_text(session.commands) << ", voice format "
              << session.format->name << " (" << session.format->sample_rate << " Hz)" << std::endl;
}
