#include "answering/modem_choice.h"

#include "modem/modem.h"
#include "modem/probe.h"
#include "modem/v253.h"
#include "serial/serial.h"

#include <iostream>

uint16_t port_rate_for(const Options& options) {
    return options.modem == ModemChoice::rockwell ? kBaudRate38400 : kBaudRate115200;
}

bool prepare_modem(int16_t commid, const Options& options, VoiceSession* session) {
    *session = VoiceSession();
    CommandSet set = options.modem == ModemChoice::v253 ? CommandSet::v253 : CommandSet::rockwell;
    Listing vsm;
    const Listing* known = nullptr;
    if (options.modem == ModemChoice::automatic) {
        Spoken spoken = probe_modem(commid, &vsm);
        if (spoken == Spoken::none) return false;
        if (spoken == Spoken::v253) {
            set = CommandSet::v253;
            known = &vsm;
        } else {
            if (options.voice_format) {
                const char* name;
                const char* path;
                port_name(commid, &name, &path);
                std::cout << "The modem on " << name
                          << " speaks the Rockwell voice commands, whose one voice format is "
                          << rockwell_voice_format().name << ", not " << options.voice_format->name
                          << std::endl;
                return false;
            }
            // The Rockwell session runs at its own rate, as without --modem.
            set_port_rate(commid, kBaudRate38400);
        }
    }
    return set == CommandSet::rockwell ||
           v253_init_modem(commid, options.voice_format, known, session);
}

void say_modem(const VoiceSession& session) {
    std::cout << "Modem: " << command_set_text(session.commands) << ", voice format "
              << session.format->name << " (" << session.format->sample_rate << " Hz)" << std::endl;
}
